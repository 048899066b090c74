// The served-file registry: small classes that each supply one built-in web
// file (a script, page or style sheet) by name, one process-wide list of them,
// and the loaders of the compiled-in resources that those classes read. The
// dispatcher substitutes placeholders and writes the answer; not done here.
//
// How classes get registered. The library's own files (the browser scripts
// and pages of every protocol, qvtWebSocket_ServedFiles) are in the registry
// from its first use, before anything else: a server serves them whether or
// not it holds a protocol object, and nothing relies on the initialiser of a
// static object, which the linker drops from a static library when no symbol
// of its object file is referenced. An application may register classes of
// its own later with RegisterFileName; the registry is guarded by a
// reader-writer lock, and lookups from connection threads share it.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qvt {

/// A compiled-in resource that does not exist. `what()` names it too.
class EResourceNotFound : public std::runtime_error {
public:
    explicit EResourceNotFound(const std::string& resourceName);
    [[nodiscard]] const std::string& ResourceName() const noexcept { return FResourceName; }

private:
    std::string FResourceName;
};

/**
 * Base of every served-file class. A served-file class overrides
 * `GetResponse` and hides the static `GetFileName` with its own constant; its
 * file name must be unique among the registered classes, ASCII case ignored.
 */
class TqvtWSHTTPResponse_Base {
public:
    TqvtWSHTTPResponse_Base() = default;
    TqvtWSHTTPResponse_Base(const TqvtWSHTTPResponse_Base&) = delete;
    TqvtWSHTTPResponse_Base& operator=(const TqvtWSHTTPResponse_Base&) = delete;
    virtual ~TqvtWSHTTPResponse_Base() = default;

    /// The whole content of the file, as a rule `GetResourceText` of the
    /// class's resource. Called on a temporary instance; may throw (a missing
    /// resource throws `EResourceNotFound`).
    [[nodiscard]] virtual std::string GetResponse() = 0;
    /// The name the file is requested by (no path, with extension).
    [[nodiscard]] static std::string GetFileName() { return {}; }
};

/// What the registry keeps of a served-file class: its file name and how to
/// make a temporary instance. Obtain one with `HTTPResponseClassOf<T>()`.
struct TqvtWSHTTPResponse_ClassInfo {
    std::string (*GetFileName)();
    std::unique_ptr<TqvtWSHTTPResponse_Base> (*Create)();
};

/// A class reference as the registry stores it; null means "no class".
using TqvtWSHTTPResponse_BaseClass = const TqvtWSHTTPResponse_ClassInfo*;

/// The class reference of `T`; the same pointer on every call.
template <class T>
[[nodiscard]] TqvtWSHTTPResponse_BaseClass HTTPResponseClassOf() {
    static constexpr TqvtWSHTTPResponse_ClassInfo Info{
        &T::GetFileName,
        []() -> std::unique_ptr<TqvtWSHTTPResponse_Base> { return std::make_unique<T>(); }};
    return &Info;
}

/// The registry's front. It has no state of its own; any thread may use it.
class TqvtWSHTTPResponse {
public:
    /**
     * Appends `aClass` to the registry (a null reference is ignored). The same
     * class, or another with a file name already used, may be registered again;
     * the first registered wins at lookup. Entries are never removed.
     */
    static void RegisterFileName(TqvtWSHTTPResponse_BaseClass aClass);

    /**
     * The content of one file, or of several whose names are separated by
     * commas (blanks do not split), each followed by CR LF, in the order
     * asked. Names that no class carries add nothing; the result is empty
     * when none is found. An exception of a `GetResponse` goes to the caller
     * after its temporary instance is freed.
     */
    [[nodiscard]] std::string GetResponseMessage(std::string_view aFileName) const;
};

/**
 * The text of the compiled-in resource `aName`, each byte unchanged (the
 * resources are UTF-8). An empty name gives the empty text; a name that no
 * resource carries throws `EResourceNotFound`. Names ignore ASCII case.
 */
[[nodiscard]] std::string GetResourceText(std::string_view aName);

/**
 * Replaces the content of `aStream` by the bytes of the compiled-in resource
 * `aName` and returns true; returns false and leaves `aStream` untouched when
 * the name is empty or no resource carries it.
 */
bool LoadResourceToStream(std::string_view aName, std::string& aStream);

namespace detail {

/// The first registered class whose file name equals `aFileName`, folding
/// only the ASCII letters; null when there is none.
[[nodiscard]] TqvtWSHTTPResponse_BaseClass GetResponseClass(std::string_view aFileName);

/// How many registrations the registry has taken: what was built from it
/// under an earlier count may have changed since.
[[nodiscard]] std::uint64_t ServedFileRegistrations();

}  // namespace detail

}  // namespace qvt
