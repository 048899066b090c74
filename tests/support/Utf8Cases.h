// Text payloads for the UTF-8 checks, grouped after the conformance suite's
// 6.x cases: the well-formed sequences of Table 3-7 of the Unicode Standard
// at the boundary of each length, and every ill-formed kind a strict check
// must refuse. Shared by the validator's tests and the frame reader's, which
// runs them on both sides with the default options.
#pragma once

namespace qvt::test {

// One row of the table: a label, the input and the verdict expected for the input as a whole. The
// bytes are written as two-digit hex values separated by blanks, so a test has to convert them
// before feeding them to a check. Keeping them as hex text lets a row hold a NUL byte, as "00"
// does, which a plain C string of raw bytes would end at.
struct TUtf8Case {
    const char* Name;
    const char* Bytes;  // hex
    bool Valid;
};

// Many rows sit in pairs on either side of a limit, so a check that is off by one fails at least
// one of them. After lead ed, the second byte 9f gives U+D7FF and is accepted, while a0 gives D800
// and is refused. Overlong rows need the same care: e0 9f bf carries the bits 0, 1f and 3f, which
// make 7FF, a value that fits in two bytes. The truncated rows hold only a valid beginning, so
// they are refused only if the check also looks for an unfinished sequence at the end of input.
// Noncharacters stay valid.
inline constexpr TUtf8Case Utf8Cases[] = {
    {"6.1 empty", "", true},
    {"6.2 kosme", "ce ba e1 bd b9 cf 83 ce bc ce b5", true},
    {"6.3 kosme with a surrogate, then edited",
     "ce ba e1 bd b9 cf 83 ce bc ce b5 ed a0 80 65 64 69 74 65 64", false},
    {"6.4 kosme, above U+10FFFF, then edited",
     "ce ba e1 bd b9 cf 83 ce bc ce b5 f4 90 80 80 65 64 69 74 65 64", false},
    {"6.5 one ASCII byte", "41", true},
    {"6.6 U+0080 lowest 2-byte", "c2 80", true},
    {"6.6 U+07FF highest 2-byte", "df bf", true},
    {"6.6 U+0800 lowest 3-byte", "e0 a0 80", true},
    {"6.6 U+D7FF below the surrogates", "ed 9f bf", true},
    {"6.6 U+E000 above the surrogates", "ee 80 80", true},
    {"6.6 U+FFFF highest 3-byte", "ef bf bf", true},
    {"6.6 U+FFFD replacement character", "ef bf bd", true},
    {"6.6 U+10000 lowest 4-byte", "f0 90 80 80", true},
    {"6.6 U+10FFFF highest code point", "f4 8f bf bf", true},
    {"6.7 NUL", "00", true},
    {"6.8 U+110000 above the range", "f4 90 80 80", false},
    {"6.8 lead F5", "f5 80 80 80", false},
    {"6.8 five-byte form", "f8 88 80 80 80", false},
    {"6.8 six-byte form", "fc 84 80 80 80 80", false},
    {"6.8 lead FF", "ff", false},
    {"6.8 lead FE", "fe", false},
    {"6.12 lone continuation 80", "80", false},
    {"6.12 lone continuation BF", "bf", false},
    {"6.12 continuations 80 BF 80 BF", "80 bf 80 bf", false},
    {"6.13 lone 2-byte lead then a blank", "c2 20", false},
    {"6.13 lone 3-byte lead then a blank", "e1 20", false},
    {"6.13 lone 4-byte lead then a blank", "f1 20", false},
    {"6.13 2-byte lead, 3-byte lead, ASCII", "c2 e1 80 41", false},
    {"6.14 truncated 2-byte", "c2", false},
    {"6.14 truncated 3-byte", "e1 80", false},
    {"6.14 truncated 4-byte", "f0 90 80", false},
    {"6.14 truncated after ASCII", "41 42 e2 82", false},
    {"6.15 truncated sequences one after another", "c2 e1 80 f0 90 80", false},
    {"6.16 impossible bytes FE FE FF FF", "fe fe ff ff", false},
    {"6.17 overlong slash 2-byte", "c0 af", false},
    {"6.17 overlong slash 3-byte", "e0 80 af", false},
    {"6.17 overlong slash 4-byte", "f0 80 80 af", false},
    {"6.18 overlong C1", "c1 bf", false},
    {"6.18 overlong U+07FF in 3 bytes", "e0 9f bf", false},
    {"6.18 overlong U+FFFF in 4 bytes", "f0 8f bf bf", false},
    {"6.19 overlong NUL 2-byte", "c0 80", false},
    {"6.19 overlong NUL 3-byte", "e0 80 80", false},
    {"6.19 overlong NUL 4-byte", "f0 80 80 80", false},
    {"6.20 surrogate D800", "ed a0 80", false},
    {"6.20 surrogate DB7F", "ed ad bf", false},
    {"6.20 surrogate DC00", "ed b0 80", false},
    {"6.20 surrogate DFFF", "ed bf bf", false},
    {"6.21 surrogate pair D800 DC00", "ed a0 80 ed b0 80", false},
    {"6.21 surrogate pair DBFF DFFF", "ed af bf ed bf bf", false},
    {"6.22 noncharacter U+FFFE is well-formed", "ef bf be", true},
    {"6.22 noncharacter U+10FFFE is well-formed", "f4 8f bf be", true},
    {"kosme with a lone continuation", "ce ba e1 bd b9 cf 83 ce bc ce b5 80", false},
    {"2-byte lead then ASCII", "c2 41", false},
    {"4-byte lead then 2-byte lead", "f0 c2 80", false},
    {"3-byte lead, one continuation, ASCII", "e1 80 41", false},
};

}  // namespace qvt::test
