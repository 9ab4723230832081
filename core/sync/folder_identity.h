// folder_identity.h: which directory sits at a synced folder's path. The identity is recorded
// by the first good scan and compared before anything is written, so that a different
// directory at the same path (an unplugged drive's empty mount point, another drive mounted
// there, a share that is not connected) is never taken for the synced folder: its missing
// files would otherwise become deletions on every device.
//
// Text form: the directory's inode number in decimal, ":", and the file system's f_fsid as 16
// lower-case hex digits ("2:8404981391414c5f"); the inode alone when the file system reports an
// f_fsid of 0. The inode alone is not enough: every ext4 root is inode 2 and every tmpfs root
// inode 1, and two such volumes mounted in turn at one point also share st_dev. f_fsid tells
// them apart (it is the volume's UUID on ext4, a random number per tmpfs mount) and a remounted
// volume keeps it. vfat, exfat and xfs derive f_fsid from the device number, so two sticks in
// the same slot still match; the scan's "emptied" guard covers that case.
//
// Pure functions over the file system; any thread; no locks.
#pragma once

#include <cstdint>
#include <string>

namespace qmr {

// The identity of the directory at `path`, following symbolic links (a user may sync a linked
// folder). "" when the path is missing, is not a directory, or cannot be examined.
std::string folderIdentity(const std::string& path);

// The identity of the directory open as `dirFd`. "" when it is not a directory or cannot be
// examined.
std::string folderIdentityOf(int dirFd);

// The text form from its parts: f_fsid's two 32-bit words in the order statfs gives them.
std::string folderIdentityText(uint64_t inode, uint32_t fsid0, uint32_t fsid1);

}  // namespace qmr
