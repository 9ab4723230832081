# Writes the app's menu entry (quillmere.desktop.in) at install time, when the prefix is known:
# `cmake --install build --prefix DIR` sets it only then. Exec names the installed program by
# its full path, so the entry starts it also from a prefix that is not on PATH. The caller sets
# QMR_ENTRY_TEMPLATE, QMR_ENTRY_OUT (where the entry is written before it is installed),
# QMR_BINDIR and QMR_APPSDIR (relative to the prefix, or absolute).
foreach(dir QMR_BINDIR QMR_APPSDIR)
  if(IS_ABSOLUTE "${${dir}}")
    set(${dir}_FULL "${${dir}}")
  else()
    set(${dir}_FULL "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
set(program "${QMR_BINDIR_FULL}/quillmere")
# A line break would end the Exec line and start another; no entry can name such a path.
if(program MATCHES "[\n\r\t]")
  message(FATAL_ERROR "the install prefix holds a line break or a tab: no menu entry can name ${program}")
endif()
# The desktop entry format's Exec rules: an argument with a reserved character is quoted, and
# inside the quotes '"', '`', '$' and '\' take a backslash; '%' is always written twice; then
# the string-value rule writes every backslash twice.
set(exec "${program}")
string(REPLACE "%" "%%" exec "${exec}")
if(exec MATCHES "[ \"'\\\\><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "\\" "\\\\" QMR_EXEC "${exec}")
set(entry "${QMR_ENTRY_OUT}")
configure_file("${QMR_ENTRY_TEMPLATE}" "${entry}" @ONLY)
file(INSTALL "${entry}" DESTINATION "${QMR_APPSDIR_FULL}")
