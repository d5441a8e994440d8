#pragma once
// A test hook that makes writes of file content fail as on a full disk.
#include <functional>
#include <string_view>

namespace platform {

// Consulted before every write of a file's content (the writes of fs.h and
// TextWriter) with the path written: returning true makes that write store
// at most half of its bytes and fail with ENOSPC. Empty in production.
using WriteFailHook = std::function<bool(std::string_view path)>;
void SetWriteFailHook(WriteFailHook hook);
// For the writers of the file layer: whether a hook is in place (cheap), and
// whether it fails a write to `path`.
bool WriteHookActive();
bool WriteHookSaysFail(std::string_view path);
// For the movers of the file layer: whether the move hook of fs.h fails the
// move from `from` to `to`.
bool MoveHookSaysFail(std::string_view from, std::string_view to);
// For the flushes of the file layer: tells the folder flush hook of fs.h.
void NoteFolderFlush(std::string_view folder);

}  // namespace platform
