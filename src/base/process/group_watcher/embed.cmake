# Writes the bytes of INPUT as a C++ array behind group_watcher::program_image() to OUTPUT.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from the group watcher program; do not edit.\n"
  "#include \"base/process/group_watcher/image.h\"\n\n"
  "namespace vrel::base::process::group_watcher {\nnamespace {\n"
  "alignas(16) const unsigned char kImage[] = {${bytes}};\n}  // namespace\n\n"
  "std::span<const unsigned char> program_image() { return kImage; }\n\n"
  "}  // namespace vrel::base::process::group_watcher\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
