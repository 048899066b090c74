// The name a received file is stored under. The name comes from the peer, so
// only a plain file name is taken: never a path that climbs out of the save
// folder, nor one of the names incomplete files are kept under. A file
// already there is never written over: the new one takes the first free
// "name (n).ext".
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qvt::detail {

/// How many names a received file may try before it is refused; enough for
/// any real save folder.
inline constexpr int MaxNameCandidates = 10000;

/// Whether a peer's name may be stored: a plain file name (no separator, no
/// control character, not "." or "..") that does not end with
/// `FilesPartialSuffix`, or a later transfer would take that peer's file for
/// its own unfinished bytes.
[[nodiscard]] bool IsAcceptableFileName(const std::string& name);

/// The name the file that will be `target` is written under until whole.
[[nodiscard]] std::string PartialFileName(const std::string& target);

/// `requested` for `n` = 0, else "name (n).ext" in the same folder.
[[nodiscard]] std::string NumberedFileName(const std::string& requested, int n);

/// The first of `requested`, "name (1).ext", "name (2).ext", ... that `taken`
/// does not claim; none when the first `MaxNameCandidates` are all taken.
[[nodiscard]] std::optional<std::string> FirstFreeFileName(
    const std::string& requested, const std::function<bool(const std::string&)>& taken);

/// Whether `name` is taken on disk: anything is there under it, or something
/// other than a regular file (which a transfer may resume) under its partial
/// name.
[[nodiscard]] bool FileNameInUse(const std::string& name);

}  // namespace qvt::detail
