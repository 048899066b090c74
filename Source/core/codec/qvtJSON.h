// The library's own JSON document model: a document is an object or an array
// holding an ordered list of members; scalars are kept as the text they were
// read or added as. The reader is lenient and never throws; the writer puts
// texts back as stored (escaping happens only when pairs are added).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvt {

enum TqvtJSONtype : std::uint8_t {
    qvtJSONUndefined,
    qvtJSONObject,
    qvtJSONList,
    qvtJSONString,
    qvtJSONNumber,
    qvtJSONBoolean,
    qvtJSONNull
};

class IqvtObjectJSON;

namespace detail {
class TJSONReader;
struct TJSONWriter;
}  // namespace detail

/**
 * A JSON document: an object or an array of members. Documents are not
 * locked; one thread at a time. Members handed out are shared and stay valid
 * while referenced, also after `Clear` or `Read` dropped them from here.
 * Indexes outside the list give nothing (getters) or change nothing (setters).
 */
class IqvtJSON {
public:
    virtual ~IqvtJSON() = default;

    [[nodiscard]] virtual std::size_t GetCount() const = 0;
    /// The first member whose name equals `aName` exactly, or nullptr.
    [[nodiscard]] virtual std::shared_ptr<IqvtObjectJSON> GetNode(
        const std::string& aName) const = 0;
    /// Replaces the first member named `aName`; nothing happens without one
    /// or when `aValue` is nullptr.
    virtual void SetNode(const std::string& aName, std::shared_ptr<IqvtObjectJSON> aValue) = 0;
    [[nodiscard]] virtual std::shared_ptr<IqvtObjectJSON> GetItem(std::size_t i) const = 0;
    virtual void SetItem(std::size_t i, std::shared_ptr<IqvtObjectJSON> aValue) = 0;
    [[nodiscard]] virtual bool GetIsArray() const = 0;
    virtual void SetIsArray(bool Value) = 0;

    /**
     * Adds a member, or, when one named `aName` exists, replaces only the
     * value of the first such member (its type stays). Returns the member.
     * A string value starting with { or [ is written raw, so JSON text can
     * be embedded; `AddObject`/`AddArray` read `aValue` as JSON instead.
     */
    virtual std::shared_ptr<IqvtObjectJSON> AddPair(const std::string& aName,
                                                    const std::string& aValue) = 0;
    virtual std::shared_ptr<IqvtObjectJSON> AddPair(const std::string& aName,
                                                    std::int32_t aValue) = 0;
    virtual std::shared_ptr<IqvtObjectJSON> AddPair(const std::string& aName,
                                                    std::int64_t aValue) = 0;
    virtual std::shared_ptr<IqvtObjectJSON> AddPair(const std::string& aName, double aValue) = 0;
    virtual std::shared_ptr<IqvtObjectJSON> AddPair(const std::string& aName, bool aValue) = 0;
    /// Keeps a string literal from binding to the Boolean overload.
    std::shared_ptr<IqvtObjectJSON> AddPair(const std::string& aName, const char* aValue) {
        return AddPair(aName, std::string(aValue != nullptr ? aValue : ""));
    }
    virtual std::shared_ptr<IqvtObjectJSON> AddObject(const std::string& aName,
                                                      const std::string& aValue) = 0;
    virtual std::shared_ptr<IqvtObjectJSON> AddArray(const std::string& aName,
                                                     const std::string& aValue) = 0;

    /// Drops every member.
    virtual void Clear() = 0;
    /**
     * Replaces the content by the JSON text `aText`: an array when it starts
     * with [, otherwise an object. Never throws: malformed or too deeply
     * nested text keeps the members read before the fault.
     */
    virtual void Read(std::string_view aText) = 0;
    [[nodiscard]] virtual std::string GetText() const = 0;
};

/**
 * A member of a document: a name, a type and either a scalar value (text)
 * or a child document (objects and arrays). Not locked; one thread at a time.
 */
class IqvtObjectJSON {
public:
    virtual ~IqvtObjectJSON() = default;

    /// The child document, made empty on first call.
    [[nodiscard]] virtual std::shared_ptr<IqvtJSON> GetJSONObject() = 0;
    [[nodiscard]] virtual TqvtJSONtype GetJSONType() const = 0;
    /// `aValue` must not contain this member: a cycle would never finish writing.
    virtual void SetJSONObject(std::shared_ptr<IqvtJSON> aValue) = 0;
    virtual void SetJSONType(TqvtJSONtype aValue) = 0;
    /// Through the child document; nothing when there is none.
    [[nodiscard]] virtual std::shared_ptr<IqvtObjectJSON> GetNode(
        const std::string& aName) const = 0;
    virtual void SetNode(const std::string& aName, std::shared_ptr<IqvtObjectJSON> aValue) = 0;
    [[nodiscard]] virtual std::shared_ptr<IqvtObjectJSON> GetItem(std::size_t i) const = 0;
    virtual void SetItem(std::size_t i, std::shared_ptr<IqvtObjectJSON> aValue) = 0;
    /// Object and list members: the child's JSON text; others: the stored text.
    [[nodiscard]] virtual std::string GetValue() const = 0;
    virtual void SetValue(const std::string& aValue) = 0;
    /// Members of the child document, 0 without one.
    [[nodiscard]] virtual std::size_t GetCount() const = 0;
    [[nodiscard]] virtual std::string GetName() const = 0;
    virtual void SetName(const std::string& aValue) = 0;
    /// Drops the child document.
    virtual void Clear() = 0;
};

/// The library's document. Child documents it makes are always `TqvtJSON`.
class TqvtJSON : public IqvtJSON {
public:
    /// Deepest nesting `Read` accepts; a deeper [ or { fails like bad text.
    static constexpr std::size_t MaxDepth = 512;

    TqvtJSON() = default;
    TqvtJSON(const TqvtJSON&) = delete;
    TqvtJSON& operator=(const TqvtJSON&) = delete;
    ~TqvtJSON() override = default;

    [[nodiscard]] std::size_t GetCount() const override { return FData.size(); }
    [[nodiscard]] std::shared_ptr<IqvtObjectJSON> GetNode(const std::string& aName) const override;
    void SetNode(const std::string& aName, std::shared_ptr<IqvtObjectJSON> aValue) override;
    [[nodiscard]] std::shared_ptr<IqvtObjectJSON> GetItem(std::size_t i) const override;
    void SetItem(std::size_t i, std::shared_ptr<IqvtObjectJSON> aValue) override;
    [[nodiscard]] bool GetIsArray() const override { return FIsArray; }
    void SetIsArray(bool Value) override { FIsArray = Value; }

    using IqvtJSON::AddPair;
    std::shared_ptr<IqvtObjectJSON> AddPair(const std::string& aName,
                                            const std::string& aValue) override;
    std::shared_ptr<IqvtObjectJSON> AddPair(const std::string& aName, std::int32_t aValue) override;
    std::shared_ptr<IqvtObjectJSON> AddPair(const std::string& aName, std::int64_t aValue) override;
    /// Written with a point whatever the locale; NaN and infinities as null.
    std::shared_ptr<IqvtObjectJSON> AddPair(const std::string& aName, double aValue) override;
    std::shared_ptr<IqvtObjectJSON> AddPair(const std::string& aName, bool aValue) override;
    std::shared_ptr<IqvtObjectJSON> AddObject(const std::string& aName,
                                              const std::string& aValue) override;
    std::shared_ptr<IqvtObjectJSON> AddArray(const std::string& aName,
                                             const std::string& aValue) override;

    void Clear() override { FData.clear(); }
    void Read(std::string_view aText) override;
    [[nodiscard]] std::string GetText() const override;

    /// When set, names and string values given to `AddPair` are escaped as
    /// JSON (also when they replace an existing value); lookups of existing
    /// names compare the escaped name.
    [[nodiscard]] bool EscapeStrings() const { return FEscapeStrings; }
    void SetEscapeStrings(bool aValue) { FEscapeStrings = aValue; }

    /// Appends the document's text to `out` (what `GetText` returns).
    void WriteTo(std::string& out) const;

private:
    friend class detail::TJSONReader;
    friend struct detail::TJSONWriter;

    std::shared_ptr<IqvtObjectJSON> AddMember(const std::string& aName, std::string aValue,
                                              TqvtJSONtype aType);

    bool FIsArray = false;
    bool FEscapeStrings = false;
    std::vector<std::shared_ptr<IqvtObjectJSON>> FData;
};

/// The library's member.
class TqvtObjectJSON : public IqvtObjectJSON {
public:
    TqvtObjectJSON() = default;
    TqvtObjectJSON(const TqvtObjectJSON&) = delete;
    TqvtObjectJSON& operator=(const TqvtObjectJSON&) = delete;
    ~TqvtObjectJSON() override = default;

    [[nodiscard]] std::shared_ptr<IqvtJSON> GetJSONObject() override;
    [[nodiscard]] TqvtJSONtype GetJSONType() const override { return FJSONType; }
    void SetJSONObject(std::shared_ptr<IqvtJSON> aValue) override {
        FJSONObject = std::move(aValue);
    }
    void SetJSONType(TqvtJSONtype aValue) override { FJSONType = aValue; }
    [[nodiscard]] std::shared_ptr<IqvtObjectJSON> GetNode(const std::string& aName) const override;
    void SetNode(const std::string& aName, std::shared_ptr<IqvtObjectJSON> aValue) override;
    [[nodiscard]] std::shared_ptr<IqvtObjectJSON> GetItem(std::size_t i) const override;
    void SetItem(std::size_t i, std::shared_ptr<IqvtObjectJSON> aValue) override;
    [[nodiscard]] std::string GetValue() const override;
    /// Object and list members: the child (made when absent) reads `aValue`
    /// as JSON text, so that `GetValue` gives it back; others store the text.
    void SetValue(const std::string& aValue) override;
    [[nodiscard]] std::size_t GetCount() const override;
    [[nodiscard]] std::string GetName() const override { return FName; }
    void SetName(const std::string& aValue) override { FName = aValue; }
    void Clear() override { FJSONObject.reset(); }

private:
    friend class TqvtJSON;
    friend class detail::TJSONReader;
    friend struct detail::TJSONWriter;

    bool FQuoted = true;  // false: a string value is written as it stands (embedded JSON)
    TqvtJSONtype FJSONType = qvtJSONUndefined;
    std::string FName;
    std::string FValue;                     // scalar text; unused by object and list members
    std::shared_ptr<IqvtJSON> FJSONObject;  // child document of object and list members
};

/// Makes the documents handed out by `GetJSONInstance`; may return nullptr.
using TqvtJSONFactory = std::function<std::shared_ptr<IqvtJSON>()>;

/**
 * A new document from the current factory (by default a `TqvtJSON`);
 * nullptr when the factory is empty. Any thread. The document lives while
 * referenced: there is nothing to free explicitly.
 */
[[nodiscard]] std::shared_ptr<IqvtJSON> GetJSONInstance();
/// Replaces the factory (any thread); an empty one makes `GetJSONInstance` return nullptr.
void SetJSONFactory(TqvtJSONFactory aFactory);
/// The factory that `GetJSONInstance` uses now.
[[nodiscard]] TqvtJSONFactory GetJSONFactory();

namespace detail {
/// JSON string escaping by UTF-16 code unit; malformed UTF-8 becomes U+FFFD.
[[nodiscard]] std::string EscapeJSONText(std::string_view aText);
/// JSON string escapes undone: \uXXXX (surrogate pairs joined) becomes UTF-8,
/// a lone surrogate or a malformed escape U+FFFD; other text stays as it is.
[[nodiscard]] std::string UnescapeJSONText(std::string_view aText);
/// Appends `aText` escaped as little as RFC 8259 asks: the quote, the
/// backslash and the control characters; every other byte as it stands.
void AppendJSONEscaped(std::string& aOut, std::string_view aText);
}  // namespace detail

}  // namespace qvt
