# Builds the admin page into the program (cmake -P):
#   cmake -DHTML=admin.html -DCSS=admin.css -DJS=admin.js -DOUT=admin_page.cc -P embed_admin_page.cmake
# The style sheet and the script go inline in place of the markers
# <!--ZIRN:STYLE--> and <!--ZIRN:SCRIPT--> of the HTML, so the page loads no
# other file; OUT defines zirn::enterprise::_admin_html() over the bytes.

file(READ "${HTML}" page)
file(READ "${CSS}" style)
file(READ "${JS}" script)

foreach(marker "<!--ZIRN:STYLE-->" "<!--ZIRN:SCRIPT-->")
  string(FIND "${page}" "${marker}" first)
  string(FIND "${page}" "${marker}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "${HTML}: needs exactly one ${marker}")
  endif()
endforeach()
string(TOLOWER "${style}" style_lower)
string(TOLOWER "${script}" script_lower)
string(FIND "${style_lower}" "</style" early_style)
string(FIND "${script_lower}" "</script" early_script)
if(NOT early_style EQUAL -1 OR NOT early_script EQUAL -1)
  message(FATAL_ERROR "an inline text would close its element early")
endif()

string(REPLACE "<!--ZIRN:STYLE-->" "<style>\n${style}</style>" page "${page}")
string(REPLACE "<!--ZIRN:SCRIPT-->" "<script>\n${script}</script>" page "${page}")
file(WRITE "${OUT}.html" "${page}")

# Bytes as a char array: no literal escaping to get wrong.
file(READ "${OUT}.html" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('[^']*',){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated from src/enterprise/web by embed_admin_page.cmake; do not edit.\n"
  "#include <string_view>\n\n"
  "namespace zirn::enterprise {\n\n"
  "namespace {\n"
  "constexpr char ADMIN_PAGE[] = {\n${bytes}};\n"
  "}  // namespace\n\n"
  "std::string_view _admin_html() { return {ADMIN_PAGE, sizeof ADMIN_PAGE}; }\n\n"
  "}  // namespace zirn::enterprise\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
