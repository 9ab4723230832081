#include "core/sync/receive_batch.h"

#include <span>
#include <utility>

#include "core/link/buf_io.h"
#include "core/sync/folder_state.h"

namespace qmr {

ReceiveBatch::ReceiveBatch(FolderState& folder, bool flush) : folder(folder), flush(flush) {}

Result<> ReceiveBatch::receive(std::string_view rel, Entry e, Reader& body) {
  auto got = folder.receiveBody(rel, std::move(e), body);
  if (!got) return got.error();
  heldBytes += got->entry.Size;
  held.push_back(std::move(*got));
  return {};
}

bool ReceiveBatch::full() const { return held.size() >= kBatchFiles || heldBytes >= kBatchBytes; }

std::vector<ReceiveBatch::Outcome> ReceiveBatch::commit() {
  std::vector<ReceivedFile> files = std::exchange(held, {});
  heldBytes = 0;
  std::vector<Outcome> out;
  if (files.empty()) return out;
  out.reserve(files.size());
  if (flush) {
    if (auto r = folder.flushReceived(files); !r) {
      for (const auto& f : files) out.push_back({f.rel, r.error()});
      return out;  // the temporary files go with `files`
    }
  }
  for (auto& f : files) {
    auto r = folder.commitReceived(f);
    const bool ends = !r && stopsPull(r.error());
    out.push_back({f.rel, std::move(r)});
    if (ends) break;
  }
  if (flush) folder.syncReceivedDirs(files);
  return out;
}

void ReceiveBatch::drop() {
  held.clear();
  heldBytes = 0;
}

}  // namespace qmr
