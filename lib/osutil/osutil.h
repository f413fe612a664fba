// Operating-system helpers used instead of the plain platform calls: name forms, renames and
// copies that cope with read-only directories, directory creation, globbing, tilde expansion
// and syncing. These take ordinary paths (configuration directory, archive paths); files
// inside a synchronised folder go through fs::Root instead.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/fileinfo.h"
#include "util/error.h"

namespace qm::osutil {

// "No home directory found - set $HOME (or the platform equivalent)."
extern const Error ErrNoHome;
// "syntax error in pattern": a malformed Glob or Match pattern.
extern const Error ErrBadPattern;

// The stored form of a name: "/" separators (already so here) and Unicode NFC. Text that is
// not valid UTF-8 is returned unchanged.
std::string NormalizedFilename(std::string_view path);
// The platform form of a stored name; "/" is the only separator here, so the name unchanged.
std::string NativeFilename(std::string_view name);

// lstat(2): a final link is reported as a link. A missing entry gives an error for which
// IsNotExist holds.
Result<fs::FileInfo> Lstat(std::string_view path);

// Moves from onto to under the process-wide rename lock, with to's directory given the
// owner-write bit for the duration (its exact old mode put back). An existing file at to is
// replaced in the same step; an empty directory at to is removed first. On failure from
// stays where it was.
Error TryRename(std::string_view from, std::string_view to);
// As TryRename.
Error Rename(std::string_view from, std::string_view to);
// Copies from's content into a fresh file at to (an existing to is removed first, in a
// directory made owner-writable for the duration). When from and to are the same file it is
// left untouched. The close error of to is returned when nothing failed before.
Error Copy(std::string_view from, std::string_view to);
// Runs fn(path) with path's directory given the owner-write bit for the duration; the exact
// old mode is put back afterwards. "Not a directory: " + path when the parent is no directory.
Error InWritableDir(const std::function<Error(std::string_view)>& fn, std::string_view path);
// Creates path and its missing parents with mode. An existing directory (also one made by
// another task meanwhile) is success; an existing non-directory fails
// ("mkdir p: not a directory", ENOTDIR).
Error MkdirAll(std::string_view path, uint32_t mode);

// True when name matches the shell pattern: "*" any run of characters, "?" one character,
// "[...]" a class with ranges and "^" for negation; none crosses "/", and "\" is an ordinary
// character. ErrBadPattern for a malformed pattern.
Result<bool> Match(std::string_view pattern, std::string_view name);
// The paths matching pattern (meta characters "*", "?", "["), the names of each directory in
// byte order. Without meta characters, the pattern itself when it exists. ErrBadPattern for a
// malformed pattern; unreadable directories add nothing.
Result<std::vector<std::string>> Glob(std::string_view pattern);
// path with each meta character of Glob and Match put in a class of its own ("a*[b]" ->
// "a[*][[]b]"), so that it matches itself only.
std::string GlobEscape(std::string_view path);

// "~" alone or a leading "~/" replaced by the home directory ($HOME, else the password
// database); other paths unchanged. ErrNoHome (and "") when a tilde path has no home.
Result<std::string> ExpandTilde(std::string_view path);

// Files whose names begin with "." are hidden here; these do nothing and succeed.
Error HideFile(std::string_view path);
void HideConsole();
// The roots the directory browser offers: ["/"].
Result<std::vector<std::string>> GetFilesystemRoots();
// True when path's lower-cased extension is listed in PATHEXT (read once, ";" separated).
bool IsWindowsExecutable(std::string_view path);

// Opens the file read-only (so read-only files work too), fsyncs and closes it.
Error SyncFile(std::string_view path);
// fsyncs a directory, making renames and creations in it durable.
Error SyncDir(std::string_view path);

// The directory part of a path ("." when there is none; "/" for "/x").
std::string Dir(std::string_view path);
// The lexically shortest equivalent of a path ("a//b/../c" -> "a/c", "" -> ".").
std::string Clean(std::string_view path);
// Joins elements with "/" and cleans the result; empty elements are skipped.
std::string Join(std::string_view a, std::string_view b);

}  // namespace qm::osutil
