# Writes the C++ table of the compressed page set (run with cmake -P).
# Inputs: OUTPUT (the .cpp to write), KEYS (the page paths without their
# leading "/", in stored order), FILES (the uncompressed file of each key) and
# BR_DIR (the .br stream of each key), the lists separated by "|".
string(REPLACE "|" ";" keys "${KEYS}")
string(REPLACE "|" ";" files "${FILES}")
set(body "")
set(table "")
set(index 0)
foreach(key IN LISTS keys)
  file(READ "${BR_DIR}/${key}.br" hex HEX)
  list(GET files ${index} file)
  file(SIZE "${file}" original_size)
  string(LENGTH "${hex}" hex_length)
  math(EXPR compressed_size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char stream_${index}[] = {\n${bytes}\n};\n\n")
  string(APPEND table "    {\"/${key}\", stream_${index}, ${compressed_size}, ${original_size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}.tmp" "// Generated at build time from ui/ and the bundled pages: one Brotli stream per page file.
#include \"app/assets.h\"

namespace quillora::app {
namespace {

${body}}  // namespace

const AssetEntry compiled_asset_table[] = {
${table}};
const std::size_t compiled_asset_count = ${index};

}  // namespace quillora::app
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
