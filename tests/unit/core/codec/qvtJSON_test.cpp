/*
 * Checks the JSON document from both sides: text read into a tree of members, and members added by
 * code, each time compared with the text the writer gives back. A document holds members in order,
 * and a member of type object or list holds a child document of its own, so reading, writing and
 * lookup go down the same tree. Strings are kept in escaped form throughout, which is why values
 * read from one document can be written into another. Documents, members and children are handed
 * out as shared pointers. The last tests replace the process-wide factory and put it back
 * afterwards.
 */
#include "core/codec/qvtJSON.h"
#include "core/codec/qvtJSON_Check.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <locale>
#include <memory>
#include <string>
#include <vector>

namespace qvt {
namespace {

// Read reports no error here: what GetText returns is what the read kept. As the writer adds no
// blanks, comments or spare commas, the result is also the normal form of the input.
std::string Reformat(std::string_view text) {
    TqvtJSON doc;
    doc.Read(text);
    return doc.GetText();
}

// Expected is the text after one read and one write, not the value of a single member.
struct TTextCase {
    const char* Name;
    std::string Input;
    std::string Expected;
};

// Texts the writer gives back byte for byte: scalars keep their token text,
// strings their raw content with escapes.
TEST(TqvtJSON, RoundTripsItsOwnTexts) {
    const std::vector<std::string> texts = {
        R"({"a":1,"b":"x","c":true,"d":null,"e":[1,2],"f":{"g":2}})",
        "{}",
        "[]",
        R"({"a":"q\"r"})",
        R"({"u":"\u00e9\n\t\\","v":""})",
        R"({"n":-0.5e-10,"m":+7,"k":12E+3})",
        R"([1,[2,[3,{"a":[]}]],{"b":{}},"s",false,null])",
        R"({"x":{"y":{"z":[{"w":-1.5},[[]],{}]}},"after":1})",
        // Members with empty names keep them, lists included.
        R"({"":[1],"":{"":[]},"":""})",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Reformat(text), text);
        EXPECT_EQ(Reformat(Reformat(text)), text);
    }
}

TEST(TqvtJSON, ReadGivesMembersWithTypesAndTexts) {
    TqvtJSON doc;
    doc.Read(R"({"a":1,"b":"x","c":true,"d":null,"e":[1,2],"f":{"g":2}})");
    ASSERT_EQ(doc.GetCount(), 6U);
    EXPECT_FALSE(doc.GetIsArray());
    struct TRow {
        const char* Name;
        TqvtJSONtype Type;
        const char* Value;
        std::size_t Count;
    };
    // A container's value is its written text and its count is that of its child document; scalars
    // have a count of 0. True and null give their words as text.
    const TRow rows[] = {
        {"a", qvtJSONNumber, "1", 0},     {"b", qvtJSONString, "x", 0},
        {"c", qvtJSONBoolean, "true", 0}, {"d", qvtJSONNull, "null", 0},
        {"e", qvtJSONList, "[1,2]", 2},   {"f", qvtJSONObject, R"({"g":2})", 1},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].Name);
        const auto member = doc.GetItem(i);
        ASSERT_NE(member, nullptr);
        EXPECT_EQ(member->GetName(), rows[i].Name);
        EXPECT_EQ(member->GetJSONType(), rows[i].Type);
        EXPECT_EQ(member->GetValue(), rows[i].Value);
        EXPECT_EQ(member->GetCount(), rows[i].Count);
        // Lookup by name and by index give the same object, not two copies, so a change through
        // one is seen through the other.
        EXPECT_EQ(doc.GetNode(rows[i].Name), member);
    }
    EXPECT_EQ(doc.GetNode("f")->GetNode("g")->GetValue(), "2");
    EXPECT_EQ(doc.GetNode("e")->GetItem(1)->GetValue(), "2");
    // Items of an array have an empty name.
    EXPECT_EQ(doc.GetNode("e")->GetItem(1)->GetName(), "");
    EXPECT_TRUE(doc.GetNode("e")->GetJSONObject()->GetIsArray());
}

// The reader is lenient: optional commas, # comments, words in any case,
// blanks anywhere between tokens.
TEST(TqvtJSON, ReadsLenientText) {
    const TTextCase cases[] = {
        {"missing comma in array", "[1, 2 3]", "[1,2,3]"},
        {"missing comma in object", R"({"a":1 "b":2})", R"({"a":1,"b":2})"},
        {"trailing commas", R"({ "a" : [ 1 , 2 , ] , })", R"({"a":[1,2]})"},
        {"comment lines", "{\n# a comment with \"x\":1\n\"a\":1 # to the line end\n}",
         R"({"a":1})"},
        {"comment at the end of text", "[1 # no line feed", "[1]"},
        {"hash inside a string is content", R"({"a":"#x"})", R"({"a":"#x"})"},
        {"words in any case", R"({"a":TRUE,"b":False,"c":nULL})",
         R"({"a":true,"b":false,"c":null})"},
        {"all blank kinds", "{\t\r\n\f \"a\"\t:\n1}", R"({"a":1})"},
        {"text after the document is ignored", R"({"a":1} {"b":2})", R"({"a":1})"},
        // Only a text whose very first character is [ is an array.
        {"blank before [ reads as object", " [1]", "{}"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(Reformat(row.Input), row.Expected);
    }
}

// A fault ends the read; what was read before it stays, also inside
// containers that were open.
TEST(TqvtJSON, MalformedTextKeepsMembersReadBeforeTheFault) {
    // A member counts only once its value is complete: in {"a":1,"b":} the name b has been read,
    // but nothing of it stays. Containers are kept as far as they were filled, and the writer
    // closes them: the text that stops after "c":2 inside an object inside a list comes back with
    // }]} added. A fault deep inside also ends the levels above it, so "d":2 after the faulty
    // object is not read.
    const TTextCase cases[] = {
        {"empty text", "", "{}"},
        {"missing value", R"({"a":})", "{}"},
        {"missing second value", R"({"a":1,"b":})", R"({"a":1})"},
        {"unquoted name", R"({"a":1,b:2})", R"({"a":1})"},
        {"missing colon", R"({"a":1,"b" 2})", R"({"a":1})"},
        {"unterminated string", R"({"a":1,"b":"xyz)", R"({"a":1})"},
        {"unterminated name", R"({"a":1,"b)", R"({"a":1})"},
        {"truncated after comma", R"({"a":1,)", R"({"a":1})"},
        {"open containers keep their content", R"({"a":1,"b":[1,{"c":2)",
         R"({"a":1,"b":[1,{"c":2}]})"},
        {"fault in nested object ends all", R"({"a":{"b":1,"c":},"d":2})", R"({"a":{"b":1}})"},
        {"fault in nested object inside array", R"([{"a":1 2},3])", R"([{"a":1}])"},
        {"bad array item", "[1,x,2]", "[1]"},
        {"point without digits", R"({"a":0,"b":1.})", R"({"a":0})"},
        {"exponent without digits", R"({"a":0,"b":1e+})", R"({"a":0})"},
        {"sign alone", "[1,-]", "[1]"},
        {"short word", R"({"a":0,"b":fals})", R"({"a":0})"},
        {"word at end of text", "[tru", "[]"},
        {"unknown value", R"({"a":0,"b":'x'})", R"({"a":0})"},
        {"not JSON at all", "hello", "{}"},
        {"close of the wrong kind", R"({"a":[1}})", R"({"a":[1]})"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(Reformat(row.Input), row.Expected);
    }
}

// String values are the raw text between the quotes; escapes are kept.
TEST(TqvtJSON, StringTokensKeepRawContent) {
    struct TRow {
        const char* Name;
        std::string Input;
        std::size_t Count;
        std::string FirstValue;
    };
    const TRow rows[] = {
        {"escaped quote", R"(["q\"r"])", 1, R"(q\"r)"},
        {"escaped backslash before the end", R"(["x\\",2])", 2, R"(x\\)"},
        {"escaped quotes inside", R"(["say \"hi\" now"])", 1, R"(say \"hi\" now)"},
        {"unicode escape skipped whole", R"(["\u0022x"])", 1, R"(\u0022x)"},
        // Regression: an escaped quote before a comma used to end the string
        // and drop the rest of a browser's message.
        {"escaped quote before a comma", R"(["say \"hi\", ok",2])", 2, R"(say \"hi\", ok)"},
        {"empty string", R"(["",1])", 2, ""},
        {"multi-byte text", "[\"\xC3\xA9t\xC3\xA9\"]", 1, "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TqvtJSON doc;
        doc.Read(row.Input);
        ASSERT_EQ(doc.GetCount(), row.Count);
        EXPECT_EQ(doc.GetItem(0)->GetValue(), row.FirstValue);
        // The raw content goes out as it came in: if the writer escaped it once more, the
        // backslashes would double.
        EXPECT_EQ(doc.GetText(), row.Input);
    }
}

// One document can be read into again and again. The old members go first and the kind is set anew
// by the text, so text that cannot be read leaves an empty object and not the earlier content.
TEST(TqvtJSON, ReadReplacesContentAndKind) {
    TqvtJSON doc;
    doc.Read("[1,2]");
    EXPECT_TRUE(doc.GetIsArray());
    doc.Read(R"({"a":1})");
    EXPECT_FALSE(doc.GetIsArray());
    ASSERT_EQ(doc.GetCount(), 1U);
    doc.Read("garbage");
    EXPECT_EQ(doc.GetCount(), 0U);
    EXPECT_EQ(doc.GetText(), "{}");
}

// Hostile nesting must end the read instead of exhausting the stack.
TEST(TqvtJSON, DeepNestingIsBounded) {
    for (const char* open : {"[", "{\"a\":"}) {
        SCOPED_TRACE(open);
        // The containers are never closed, so whatever is found in the tree was kept at the point
        // where the read gave up.
        std::string text;
        for (int i = 0; i < 100000; ++i)
            text += open;
        TqvtJSON doc;
        doc.Read(text);
        EXPECT_EQ(doc.GetCount(), 1U);
        // Members were kept down to the limit.
        std::size_t depth = 1;
        auto member = doc.GetItem(0);
        while (member && member->GetCount() > 0) {
            member = member->GetItem(0);
            ++depth;
        }
        // The document itself is the first level, so its members reach one level less than the
        // limit. With a limit of 3, [[[[ would give the document, a list in it and a list in that
        // one: depth 2.
        EXPECT_EQ(depth, TqvtJSON::MaxDepth - 1);
        EXPECT_FALSE(doc.GetText().empty());
    }
}

TEST(TqvtJSON, NestingUpToTheLimitIsRead) {
    // With levels 3 this makes [[[]]].
    const auto nested = [](std::size_t levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    EXPECT_EQ(Reformat(nested(TqvtJSON::MaxDepth)), nested(TqvtJSON::MaxDepth));
    // One level more fails at the innermost [: the levels above stay.
    EXPECT_EQ(Reformat(nested(TqvtJSON::MaxDepth + 1)), nested(TqvtJSON::MaxDepth));
}

TEST(TqvtJSON, AddPairWritesEachType) {
    TqvtJSON doc;
    doc.AddPair("s", std::string("text"));
    // A string literal is a pointer, and C++ prefers turning a pointer into bool to building a
    // std::string from it. AddPair needs an overload that takes the literal as text, or this
    // member would be written as true.
    doc.AddPair("literal", "not a Boolean");
    doc.AddPair("i", std::int32_t{-42});
    // The smallest 64-bit value has no positive counterpart in its type, so code that negates the
    // number before writing its digits would fail here.
    doc.AddPair("big", std::numeric_limits<std::int64_t>::min());
    doc.AddPair("d", 1.5);
    doc.AddPair("tiny", -2.5e-7);
    doc.AddPair("t", true);
    doc.AddPair("f", false);
    // JSON has no notation for NaN or infinity; null keeps the text readable.
    doc.AddPair("nan", std::nan(""));
    doc.AddPair("inf", std::numeric_limits<double>::infinity());
    EXPECT_EQ(doc.GetText(),
              R"({"s":"text","literal":"not a Boolean","i":-42,"big":-9223372036854775808,)"
              R"("d":1.5,"tiny":-2.5e-07,"t":true,"f":false,"nan":null,"inf":null})");
    EXPECT_EQ(doc.GetNode("literal")->GetJSONType(), qvtJSONString);
    EXPECT_EQ(doc.GetNode("d")->GetJSONType(), qvtJSONNumber);
    EXPECT_EQ(doc.GetNode("t")->GetJSONType(), qvtJSONBoolean);
    // Doubles come back exactly from their text.
    EXPECT_EQ(std::stod(doc.GetNode("tiny")->GetValue()), -2.5e-7);
}

TEST(TqvtJSON, AddPairOnExistingNameChangesValueInPlace) {
    TqvtJSON doc;
    doc.AddPair("a", 1);
    const auto b = doc.AddPair("b", "x");
    doc.AddPair("c", true);
    // The member handed out earlier is the one that is changed and returned, so b stays valid and
    // sees the new value. The position between a and c stays as well.
    EXPECT_EQ(doc.AddPair("b", "y"), b);
    EXPECT_EQ(doc.GetCount(), 3U);
    EXPECT_EQ(doc.GetText(), R"({"a":1,"b":"y","c":true})");
    // The type stays: a number given to a string member is written as a string.
    doc.AddPair("b", 7);
    EXPECT_EQ(doc.GetText(), R"({"a":1,"b":"7","c":true})");
    EXPECT_EQ(b->GetJSONType(), qvtJSONString);
}

// A string that starts with { or [ is embedded as JSON; replacing it by
// plain text quotes it again.
TEST(TqvtJSON, AddPairEmbedsRawJSON) {
    TqvtJSON doc;
    doc.AddPair("o", R"({"x":1})");
    doc.AddPair("l", "[1,2]");
    // Outer quotes around a proper string are taken as its delimiters, so they are not written a
    // second time as content.
    doc.AddPair("q", R"("already quoted")");
    EXPECT_EQ(doc.GetText(), R"({"o":{"x":1},"l":[1,2],"q":"already quoted"})");
    doc.AddPair("o", "plain");
    doc.AddPair("q", "plain too");
    doc.AddPair("l", "[3]");
    EXPECT_EQ(doc.GetText(), R"({"o":"plain","l":[3],"q":"plain too"})");
    EXPECT_EQ(Reformat(doc.GetText()), doc.GetText());
}

// Only real JSON is embedded: a text that merely starts like it (a client's
// message relayed to others) is written as a string, so the document stays
// JSON whatever the text.
TEST(TqvtJSON, TextThatOnlyLooksLikeJSONIsQuoted) {
    // String values are held in their escaped form, as a reader hands them on.
    const char* texts[] = {"{broken", R"({},\"x\")", "[1,", R"({\"a\":1}})", "[] []"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        TqvtJSON doc;
        doc.AddPair("m", text);
        // The first six characters are {"m":" and the last of them is the opening quote of a
        // string. Embedded text would have { or [ in that place.
        EXPECT_EQ(doc.GetText().substr(0, 6), R"({"m":")");
        EXPECT_TRUE(detail::IsJSONText(doc.GetText())) << doc.GetText();
    }
}

TEST(TqvtJSON, AddObjectAndAddArrayReadTheirText) {
    TqvtJSON doc;
    // The returned member belongs to the document, so its children can be reached at once without
    // looking it up by name.
    const auto object = doc.AddObject("o", R"({"x":[1,"s"]})");
    const auto list = doc.AddArray("a", R"([1,{"y":null}])");
    EXPECT_EQ(doc.GetText(), R"({"o":{"x":[1,"s"]},"a":[1,{"y":null}]})");
    EXPECT_EQ(object->GetJSONType(), qvtJSONObject);
    EXPECT_EQ(list->GetJSONType(), qvtJSONList);
    EXPECT_EQ(object->GetNode("x")->GetItem(1)->GetValue(), "s");
    EXPECT_EQ(list->GetValue(), R"([1,{"y":null}])");
    // On an existing name the child reads the new text.
    EXPECT_EQ(doc.AddObject("o", R"({"z":2})"), object);
    EXPECT_EQ(doc.GetText(), R"({"o":{"z":2},"a":[1,{"y":null}]})");
}

TEST(TqvtJSON, ArrayDocumentsWriteValuesOnly) {
    TqvtJSON doc;
    // Set on an empty document, the flag changes only what is written: names can still be passed,
    // but the text has the values alone, in the order they were added.
    doc.SetIsArray(true);
    EXPECT_EQ(doc.GetText(), "[]");
    doc.AddPair("x", 1);
    doc.AddPair("y", "s");
    doc.AddObject("z", R"({"k":true})");
    doc.AddArray("", "[]");
    doc.AddArray("named", "[2]");
    EXPECT_EQ(doc.GetText(), R"([1,"s",{"k":true},[],[2]])");
}

// Numbers must not follow the process locale: a decimal comma or a group
// separator would change both the member's value and the written text.
std::string AddNumbersAndWrite() {
    TqvtJSON doc;
    const auto n = doc.AddPair("n", 1.5);
    doc.AddPair("m", -1234.25);
    // Seven digits are enough for grouping to show: a stream using the locale below would write
    // 1.234.567.
    doc.AddPair("i", 1234567);
    // The member's own text is checked besides the written document, since a comma could get in at
    // either step.
    EXPECT_EQ(n->GetValue(), "1.5");
    return doc.GetText();
}

// Both locale tests expect this same text, whichever way the locale was changed.
constexpr const char* LocaleNeutralText = R"({"n":1.5,"m":-1234.25,"i":1234567})";

TEST(TqvtJSON, NumbersIgnoreTheCppGlobalLocale) {
    // Derived from numpunct, the facet takes the place of the standard one in the locale built
    // below, so the test needs no installed locale.
    struct TCommaDecimal : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        // The escape is a character with the value 3, not the digit 3: groups of three digits.
        std::string do_grouping() const override { return "\3"; }
    };
    // The locale takes ownership of a facet passed as a plain pointer and deletes it with the last
    // locale that uses it. That is why the unique_ptr gives it up with release().
    const std::locale previous = std::locale::global(
        std::locale(std::locale::classic(), std::make_unique<TCommaDecimal>().release()));
    const auto text = AddNumbersAndWrite();
    // The global locale is shared by the whole process, so it is put back before the comparison
    // and before other tests run.
    std::locale::global(previous);
    EXPECT_EQ(text, LocaleNeutralText);
}

TEST(TqvtJSON, NumbersIgnoreTheCLocale) {
    std::string found;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "nl_NL.UTF-8"}) {
        // setlocale returns null and changes nothing when a locale is not installed. The names
        // cover several spellings, and the first one that works stays set for the test.
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            found = name;
            break;
        }
    }
    if (found.empty()) GTEST_SKIP() << "no comma-decimal C locale installed";
    const auto text = AddNumbersAndWrite();
    // "C" is the locale a program starts with; later tests must not run with a decimal comma.
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(text, LocaleNeutralText);
}

TEST(TqvtJSON, NumberTextWithCommaIsWrittenWithPoint) {
    TqvtJSON doc;
    // Adding 0 first makes the member a number. SetValue then gives it a text with a comma, and
    // the writer must turn that into a point, as 2,75 would read as two array items or a broken
    // object.
    doc.AddPair("n", 0)->SetValue("2,75");
    EXPECT_EQ(doc.GetText(), R"({"n":2.75})");
}

TEST(TqvtJSON, EscapeStringsEscapesNamesAndValues) {
    struct TRow {
        const char* Name;
        std::string Input;
        std::string Escaped;
    };
    const TRow rows[] = {
        {"short escapes", "\b\t\n\f\r", R"(\b\t\n\f\r)"},
        {"other controls", std::string("\x01\x1F\0", 3), R"(\u0001\u001F\u0000)"},
        {"quote, slash, backslash", R"("/\)", R"(\"\/\\)"},
        {"plain ASCII and DEL", "az AZ 09 ~\x7F", "az AZ 09 ~\x7F"},
        {"two-byte UTF-8", "\xC3\xA9", R"(\u00E9)"},
        {"three-byte UTF-8", "\xE2\x82\xAC", R"(\u20AC)"},
        {"outside the BMP as a surrogate pair", "\xF0\x9F\x98\x80", R"(\uD83D\uDE00)"},
        {"invalid byte",
         "a\xFF"
         "b",
         R"(a\uFFFDb)"},
        {"truncated sequence", "\xE2\x82", R"(\uFFFD\uFFFD)"},
        {"overlong form", "\xC0\xAF", R"(\uFFFD\uFFFD)"},
        {"encoded surrogate", "\xED\xA0\x80", R"(\uFFFD\uFFFD\uFFFD)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(detail::EscapeJSONText(row.Input), row.Escaped);
    }

    TqvtJSON doc;
    doc.SetEscapeStrings(true);
    doc.AddPair("a/b", "line\n\"q\"");
    // The name is given unescaped again and must find the member that is written as a\/b;
    // otherwise the document would have two of them.
    doc.AddPair("a/b", "again\t");
    doc.AddPair("n", 1);
    EXPECT_EQ(doc.GetText(), R"({"a\/b":"again\t","n":1})");
    // The reading document has escaping switched off, and the escapes still stay, because they are
    // part of the raw content.
    EXPECT_EQ(Reformat(doc.GetText()), doc.GetText());
}

// Every string added reads back: the text stays JSON, the members after it
// are kept, and what the reader hands out is the added text in its escaped
// form (as it stands when it was escaped already).
TEST(TqvtJSON, EveryAddedStringReadsBack) {
    struct TRow {
        const char* Case;
        std::string Name;
        std::string Value;
        std::string ReadName;
        std::string ReadValue;
    };
    const TRow rows[] = {
        {"trailing backslash", "p", R"(C:\dir\)", "p", R"(C:\\dir\\)"},
        {"escaped already", "p", R"(C:\\dir\\)", "p", R"(C:\\dir\\)"},
        {"escape kept as content", "p", R"(line\nbreak \u00e9)", "p", R"(line\nbreak \u00e9)"},
        {"quotes inside", "p", R"(say "hi")", "p", R"(say \"hi\")"},
        {"a lone quote", "p", "\"", "p", R"(\")"},
        {"starts with a quote only", "p", R"("a","b":"c)", "p", R"(\"a\",\"b\":\"c)"},
        {"control characters", "p", std::string("a\nb\tc\x01", 6), "p", R"(a\nb\tc\u0001)"},
        {"quote and line feed in the name", "a\"b", "c\nd", R"(a\"b)", R"(c\nd)"},
        {"unknown escape", "p", R"(\q)", "p", R"(\\q)"},
        {"multi-byte text", "p", "\xC3\xA9t\xC3\xA9", "p", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Case);
        TqvtJSON doc;
        doc.AddPair(row.Name, row.Value);
        // A second member follows so that a string which ends too late or too early shows up as a
        // wrong count or a wrong value of q.
        doc.AddPair("q", "x");
        const std::string text = doc.GetText();
        EXPECT_TRUE(detail::IsJSONText(text)) << text;
        TqvtJSON read;
        read.Read(text);
        ASSERT_EQ(read.GetCount(), 2U) << text;
        EXPECT_EQ(read.GetItem(0)->GetName(), row.ReadName);
        EXPECT_EQ(read.GetItem(0)->GetValue(), row.ReadValue);
        EXPECT_EQ(read.GetItem(1)->GetValue(), "x");
        // Writing what was read changes nothing more: escaping happens once, when the string is
        // added.
        EXPECT_EQ(read.GetText(), text);
    }
}

// Names and values are looked through several bytes at a time for what
// needs an escape: whatever the length and wherever the byte stands, a
// quote, a backslash or a control character is escaped (the text stays JSON)
// and every other byte goes as it stands.
TEST(TqvtJSON, EveryByteIsFoundWhereverItStands) {
    // Lengths 1 to 20 have 210 positions together, and with 256 byte values each that makes 53760
    // documents.
    for (std::size_t length = 1; length <= 20; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            for (int byte = 0; byte < 256; ++byte) {
                std::string text(length, 'a');
                text[at] = static_cast<char>(byte);
                // A blank (0x20) is the first value that needs no escape. DEL and the bytes from
                // 0x80 up are not special either: without SetEscapeStrings they are written raw,
                // even if they form no valid UTF-8.
                const bool special = byte == '"' || byte == '\\' || byte < 0x20;
                TqvtJSON doc;
                // The same text serves as name and value, so one document covers both.
                doc.AddPair(text, text);
                const std::string written = doc.GetText();
                if (special) {
                    // ASSERT ends the test at the first wrong byte; EXPECT could print thousands
                    // of messages from these loops.
                    ASSERT_NE(written, "{\"" + text + "\":\"" + text + "\"}")
                        << "length " << length << ", byte " << byte << " at " << at;
                    ASSERT_TRUE(detail::IsJSONText(written)) << written;
                } else {
                    ASSERT_EQ(written, "{\"" + text + "\":\"" + text + "\"}")
                        << "length " << length << ", byte " << byte << " at " << at;
                }
            }
        }
    }
}

TEST(TqvtJSON, NodeAndItemAccess) {
    TqvtJSON doc;
    doc.Read(R"({"a":1,"A":2,"a":3})");
    ASSERT_EQ(doc.GetCount(), 3U);
    EXPECT_EQ(doc.GetNode("a")->GetValue(), "1");  // first match
    EXPECT_EQ(doc.GetNode("A")->GetValue(), "2");  // case-sensitive
    EXPECT_EQ(doc.GetNode("b"), nullptr);
    EXPECT_EQ(doc.GetItem(3), nullptr);

    auto replacement = std::make_shared<TqvtObjectJSON>();
    replacement->SetName("r");
    replacement->SetJSONType(qvtJSONBoolean);
    replacement->SetValue("true");
    // The name only finds the place, here the first a. The replacement brings its own name, so the
    // member is called r afterwards.
    doc.SetNode("a", replacement);
    EXPECT_EQ(doc.GetText(), R"({"r":true,"A":2,"a":3})");
    // An unknown name, an index equal to the count and a null member are ignored; nothing is
    // appended or removed.
    doc.SetNode("missing", replacement);
    doc.SetItem(3, replacement);
    doc.SetItem(1, nullptr);
    EXPECT_EQ(doc.GetText(), R"({"r":true,"A":2,"a":3})");
    // The same object now stands in two places of the document, and both are written.
    doc.SetItem(2, replacement);
    EXPECT_EQ(doc.GetText(), R"({"r":true,"A":2,"r":true})");
}

TEST(TqvtJSON, UndefinedMembersWriteNothing) {
    TqvtJSON doc;
    doc.Read(R"({"a":1,"b":2,"c":3})");
    // A member made by default has no type yet. The writer leaves it out together with its comma:
    // with the first two members undefined the text must not begin with {, before "c".
    doc.SetItem(0, std::make_shared<TqvtObjectJSON>());
    doc.SetItem(1, std::make_shared<TqvtObjectJSON>());
    EXPECT_EQ(doc.GetText(), R"({"c":3})");
    doc.Read(R"([1,2])");
    doc.SetItem(1, std::make_shared<TqvtObjectJSON>());
    EXPECT_EQ(doc.GetText(), "[1]");
}

TEST(TqvtObjectJSON, ChildDocumentAccess) {
    TqvtObjectJSON member;
    EXPECT_EQ(member.GetJSONType(), qvtJSONUndefined);
    EXPECT_EQ(member.GetCount(), 0U);
    EXPECT_EQ(member.GetNode("x"), nullptr);
    EXPECT_EQ(member.GetItem(0), nullptr);

    member.SetJSONType(qvtJSONObject);
    // An object member without content still has a value, the empty object, so a document that
    // contains it stays valid.
    EXPECT_EQ(member.GetValue(), "{}");
    const auto child = member.GetJSONObject();
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(member.GetJSONObject(), child);
    // For an object member SetValue reads the text into the child document. The child fetched
    // before is the one filled, as its count of 1 further down shows.
    member.SetValue(R"({"x":5})");
    EXPECT_EQ(member.GetCount(), 1U);
    EXPECT_EQ(member.GetNode("x")->GetValue(), "5");
    // Clear parts the member from its child but does not empty the child.
    member.Clear();
    EXPECT_EQ(member.GetCount(), 0U);
    EXPECT_EQ(child->GetCount(), 1U);  // still valid for whoever holds it

    // A list member marks its child as an array when asked for its value.
    member.SetJSONType(qvtJSONList);
    auto list = std::make_shared<TqvtJSON>();
    // The new document is still an object at this point; GetValue below sets its array flag, so
    // asking a list member for its value changes the child.
    list->AddPair("", 1);
    member.SetJSONObject(list);
    EXPECT_EQ(member.GetValue(), "[1]");
    EXPECT_TRUE(list->GetIsArray());
}

TEST(TqvtJSON, MembersOutliveTheirDocument) {
    std::shared_ptr<IqvtObjectJSON> kept;
    {
        auto doc = std::make_shared<TqvtJSON>();
        doc->Read(R"({"a":{"b":[1,2]}})");
        // The member is held by its own shared pointer. Clear and the end of the block release
        // only the document's share, and the member keeps its child document alive.
        kept = doc->GetNode("a");
        doc->Clear();
        EXPECT_EQ(doc->GetCount(), 0U);
    }
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->GetValue(), R"({"b":[1,2]})");
}

// The factory is one setting for the process. The fixture saves it before a test and restores it
// after, also when an assertion ends the test early, so tests can replace it in any order.
class TJSONFactoryTest : public ::testing::Test {
protected:
    void SetUp() override { FSaved = GetJSONFactory(); }
    void TearDown() override { SetJSONFactory(FSaved); }

private:
    TqvtJSONFactory FSaved;
};

TEST_F(TJSONFactoryTest, DefaultMakesTqvtJSON) {
    const auto a = GetJSONInstance();
    const auto b = GetJSONInstance();
    ASSERT_NE(a, nullptr);
    // Each call makes a new document; two callers never share one by accident.
    EXPECT_NE(a, b);
    EXPECT_NE(dynamic_cast<TqvtJSON*>(a.get()), nullptr);
    EXPECT_EQ(a->GetText(), "{}");
}

TEST_F(TJSONFactoryTest, ReplacedOrEmptyFactory) {
    int made = 0;
    // The lambda refers to the local variable made, so it must not be called once this test has
    // ended. Setting the factory to null below, and TearDown after that, take it out of use.
    SetJSONFactory([&made] {
        ++made;
        auto doc = std::make_shared<TqvtJSON>();
        // A factory can hand out documents that are already set up: the caller gets / written as
        // \/ without asking for it.
        doc->SetEscapeStrings(true);
        return doc;
    });
    const auto doc = GetJSONInstance();
    EXPECT_EQ(made, 1);
    doc->AddPair("a", "/");
    EXPECT_EQ(doc->GetText(), R"({"a":"\/"})");

    // An empty factory does not bring back the default: GetJSONInstance then returns null, which a
    // caller has to expect.
    SetJSONFactory(nullptr);
    EXPECT_EQ(GetJSONInstance(), nullptr);
}

}  // namespace
}  // namespace qvt
