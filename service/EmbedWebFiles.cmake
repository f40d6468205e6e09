# Writes a C++ file holding the daemon's page files as byte arrays (run at build time):
#   cmake -DWEB_DIR=... -DOUTPUT=... -P EmbedWebFiles.cmake
# Only the files that exist are embedded; the daemon answers 404 for the others. The output is
# rewritten only when it changes, so an unchanged page does not rebuild the daemon.
set(files "index.html|/|text/html\; charset=utf-8"
          "app.js|/app.js|text/javascript\; charset=utf-8"
          "style.css|/style.css|text/css\; charset=utf-8"
          "site.js|/site.js|text/javascript\; charset=utf-8")
set(arrays "")
set(table "")
set(n 0)
foreach(entry ${files})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  list(GET parts 2 type)
  if(NOT EXISTS "${WEB_DIR}/${name}")
    continue()
  endif()
  file(READ "${WEB_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kFile${n}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${path}\", \"${type}\", kFile${n}, ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()
set(content "// Generated from service/web/ by EmbedWebFiles.cmake; do not edit.
#include \"WebFiles.h\"

namespace tb::service {
namespace {
${arrays}
const WebFile kFiles[] = {
${table}    {nullptr, nullptr, nullptr, 0},
};
} // namespace

const WebFile *FindWebFile(std::string_view path)
{
    for (const WebFile *f = kFiles; f->path; ++f)
        if (path == f->path)
            return f;
    return nullptr;
}

} // namespace tb::service
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
