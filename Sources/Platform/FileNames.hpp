#pragma once
// How Linux names say a file's type, beside the general rule of PathPolicy::fileExtension.
#include <string>
#include <string_view>

namespace bytegarden::FileNames {

// A file's type as stored and shown: PathPolicy::fileExtension, except that a shared library's
// version suffix is not its type: "libfoo.so.13" and "ld-linux.so.2" are "so", as is
// "libbar.so.1.2.3". Only whole numbers may follow ".so"; "notes.so.txt" stays "txt".
std::string fileExtension(std::string_view name);

} // namespace bytegarden::FileNames
