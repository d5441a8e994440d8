#pragma once
// The POSIX side of the spare files of platform/fs.h: the exclusive creates
// of this layer (fs_posix.cpp, textfile_posix.cpp) take a spare first.
#include <string>

namespace platform {

// A spare of the folder of `path` renamed to `path`, opened for writing,
// emptied and given a new file's mode: the descriptor, or -1 (nothing kept,
// no file at `path` left behind) when the folder has no spare that may be
// written again. `path` must be a name no file has.
int TakeSpareAs(const std::string& path);

}  // namespace platform
