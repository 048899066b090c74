/*
 * Encodes and decodes HPACK header blocks (RFC 7541) against a fixed static table and a changing
 * dynamic one. For output, EncodeHeaderBlock turns text lines into fields, may resize the table
 * and calls Encode, which writes an index or a literal for a field; a finished block is reused
 * while the table's change counter stands still. For input, Decode runs a short task list per
 * field, whose progress is kept in members. Both directions use the same FHeaderTable, and a block
 * can change what later indexes mean, so blocks must be handled in the order they travel.
 */
#include "http2/codec/qvtHTTP2_HPACK.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "core/codec/qvtWebSocket_Const.h"
#include "http2/codec/qvtHTTP2_Classes.h"
#include "http2/codec/qvtHTTP2_HPACK_Tables.h"

namespace qvt {

namespace {

using detail::HpackHuffmanCodes;
using detail::HpackStaticTable;

// The code table's entry after the 256 byte values. HuffmanDecode refuses it, as EOS may only show
// up cut short, as padding.
constexpr std::int32_t EOSSymbol = 256;
// The largest value a std::int32_t can hold, which is how DoExecutePendingTask stores a decoded
// integer.
constexpr std::uint32_t MaxIntegerValue = 2147483647;
// Five continuation bytes carry 35 bits, more than any value we accept; a
// sixth could only be a zero group that shifts past the accumulator.
constexpr std::uint32_t MaxIntegerShift = 28;

// Raises a plain std::runtime_error that carries no HTTP/2 error code, unlike the empty-name check
// in the block decoder.
[[noreturn]] void Fail(const char* aMessage) {
    throw std::runtime_error(aMessage);
}

// Built once, on the first call, so that GetItem can return static and dynamic entries as the same
// type and the pointers to static ones stay valid. Element 0 is HPACK index 1.
const std::array<TqvtHTTP2_TableEntry, 61>& StaticEntries() {
    static const std::array<TqvtHTTP2_TableEntry, 61> entries = [] {
        std::array<TqvtHTTP2_TableEntry, 61> result;
        for (std::size_t i = 0; i < result.size(); ++i) {
            result[i].Name = std::string(HpackStaticTable[i].Name);
            result[i].Value = std::string(HpackStaticTable[i].Value);
            result[i].LocalVar = true;
        }
        return result;
    }();
    return entries;
}

// Must agree with WriteInteger to the byte, because Encode checks the room left by this count
// alone. 300 with a 7-bit prefix leaves 173 after the limit of 127, which takes two more bytes, so
// 3 in all.
std::size_t IntegerSize(std::uint32_t aValue, std::uint8_t aPrefix) {
    const std::uint32_t limit = (1U << aPrefix) - 1;
    if (aValue < limit) return 1;
    std::size_t size = 2;
    for (std::uint32_t rest = aValue - limit; rest >= 128; rest >>= 7)
        ++size;
    return size;
}

// The marker fills the bits above the prefix and must leave the prefix bits clear. 300 with prefix
// 7 and marker 0x80 becomes FF AD 01: the full prefix, then 173 in groups of 7 bits, lowest first,
// with the top bit set while more follow.
void WriteInteger(std::span<std::uint8_t> aOut, std::size_t& aPos, std::uint32_t aValue,
                  std::uint8_t aPrefix, std::uint8_t aMarker) {
    const std::uint32_t limit = (1U << aPrefix) - 1;
    // A value equal to the limit needs the long form, since a prefix of all ones tells the reader
    // that more bytes follow: 127 with prefix 7 is written as 127 and then 0.
    if (aValue < limit) {
        aOut[aPos++] = static_cast<std::uint8_t>(aMarker | aValue);
        return;
    }
    aOut[aPos++] = static_cast<std::uint8_t>(aMarker | limit);
    std::uint32_t rest = aValue - limit;
    while (rest >= 128) {
        aOut[aPos++] = static_cast<std::uint8_t>((rest & 127U) | 128U);
        rest >>= 7;
    }
    aOut[aPos++] = static_cast<std::uint8_t>(rest);
}

std::size_t HuffmanLength(std::string_view aText) {
    std::uint64_t bits = 0;
    for (const char c : aText)
        bits += HpackHuffmanCodes[static_cast<unsigned char>(c)].Bits;
    // Rounds up to whole bytes, leaving space for the padding: 15 bits take 2 bytes.
    return static_cast<std::size_t>((bits + 7) / 8);
}

// A tie goes to the plain form, which needs no decoding: a 3-byte text that codes to 3 bytes is
// sent as it is. h2huAlways can make a text longer.
bool UseHuffman(std::string_view aText, TqvtHPackHuffmanStrategy aStrategy) {
    switch (aStrategy) {
        case h2huNever:
            return false;
        case h2huAlways:
            return true;
        case h2huIfSmaller:
            break;
    }
    return HuffmanLength(aText) < aText.size();
}

// Has to choose the same form as WriteString, so both ask UseHuffman. The length gets a 7-bit
// prefix because the top bit is the Huffman flag.
std::size_t StringSize(std::string_view aText, TqvtHPackHuffmanStrategy aStrategy) {
    const std::size_t length = UseHuffman(aText, aStrategy) ? HuffmanLength(aText) : aText.size();
    return IntegerSize(static_cast<std::uint32_t>(length), 7) + length;
}

void WriteString(std::span<std::uint8_t> aOut, std::size_t& aPos, std::string_view aText,
                 TqvtHPackHuffmanStrategy aStrategy) {
    if (!UseHuffman(aText, aStrategy)) {
        WriteInteger(aOut, aPos, static_cast<std::uint32_t>(aText.size()), 7, 0);
        for (const char c : aText)
            aOut[aPos++] = static_cast<std::uint8_t>(c);
        return;
    }
    WriteInteger(aOut, aPos, static_cast<std::uint32_t>(HuffmanLength(aText)), 7, 0x80);
    std::uint64_t pending = 0;  // bits not yet written, right-aligned
    unsigned pendingBits = 0;
    for (const char c : aText) {
        const auto& code = HpackHuffmanCodes[static_cast<unsigned char>(c)];
        // At most 7 bits are left over from the symbol before and an HPACK code has at most 30, so
        // 37 bits are the most that pending must hold.
        pending = (pending << code.Bits) | code.Code;
        pendingBits += code.Bits;
        while (pendingBits >= 8) {
            pendingBits -= 8;
            aOut[aPos++] = static_cast<std::uint8_t>(pending >> pendingBits);
        }
        pending &= (std::uint64_t{1} << pendingBits) - 1;
    }
    if (pendingBits > 0) {
        // The padding is the most significant bits of EOS: all ones.
        const unsigned fill = 8 - pendingBits;
        // With the bits 101 left over, fill is 5 and the byte becomes 10111111. A text that ends
        // on a byte boundary gets no padding at all.
        aOut[aPos++] = static_cast<std::uint8_t>((pending << fill) | ((1U << fill) - 1));
    }
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Strips control characters as well as spaces, CR and LF included. The unsigned cast keeps bytes
// from 0x80 up from comparing as negative and being cut off.
std::string_view Trim(std::string_view aText) {
    auto control = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!aText.empty() && control(aText.front()))
        aText.remove_prefix(1);
    while (!aText.empty() && control(aText.back()))
        aText.remove_suffix(1);
    return aText;
}

// Changes ASCII letters only and does not depend on the locale. HTTP/2 requires field names in
// lower case, and the table lookups compare names exactly.
std::string Lower(std::string_view aText) {
    std::string result(aText);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Dynamic table

void TqvtHTTP2_DynamicTable::EvictTo(std::uint64_t aLimit) {
    // Counts a call even if nothing is evicted, since AddItem and SetMaxTableSize both pass
    // through here. EncodeHeaderBlock relies on the counter to tell whether a kept block still
    // fits the table.
    ++FChanges;
    while (!FItems.empty() && FUsedSize > aLimit) {
        // The oldest entry is at the back and goes first, as the peer's table does it. Its size
        // has to be taken off before the entry is destroyed.
        FUsedSize -= static_cast<std::uint32_t>(FItems.back().Size());
        FItems.pop_back();
    }
    if (FItems.empty()) FUsedSize = 0;
}

// The arguments must not point into this table, because EvictTo may destroy the entry they refer
// to before they are copied.
void TqvtHTTP2_DynamicTable::AddItem(std::string_view aName, std::string_view aValue) {
    // An entry counts 32 bytes beyond its text (RFC 7541 4.1). This figure is added to FUsedSize
    // and Size() is later taken off, so the two must agree.
    const std::uint64_t size = std::uint64_t{aName.size()} + aValue.size() + 32;
    // Room is made before the entry goes in: with a limit of 100 and a new entry of 60, older ones
    // are evicted until at most 40 are used. An entry over the limit asks for 0 and empties the
    // table.
    EvictTo(size <= FMaxTableSize ? FMaxTableSize - size : 0);
    if (size > FMaxTableSize) {
        // RFC 7541 4.4: an entry larger than the table leaves it empty. A table
        // of size 0 must stay empty too, or the indexes drift from the peer's.
        if (FMaxTableSize > 0) Fail(MsgHpackFieldTooLarge);
        return;
    }
    TqvtHTTP2_TableEntry entry;
    entry.Name = std::string(aName);
    entry.Value = std::string(aValue);
    // The newest entry becomes index 0, which moves the older ones up by one.
    FItems.push_front(std::move(entry));
    FUsedSize += static_cast<std::uint32_t>(size);
}

// Indexes count from 0 at the newest entry. Removing one moves the older entries down, so the
// indexes a peer would use for them change as well.
bool TqvtHTTP2_DynamicTable::DeleteItem(std::size_t aIndex) {
    if (aIndex >= FItems.size()) return false;
    ++FChanges;
    FUsedSize -= static_cast<std::uint32_t>(FItems[aIndex].Size());
    FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(aIndex));
    if (FItems.empty()) FUsedSize = 0;
    return true;
}

// Gives null past the end, which the decoder turns into an error. The pointer holds only until the
// table changes.
const TqvtHTTP2_TableEntry* TqvtHTTP2_DynamicTable::GetItem(std::size_t aIndex) const {
    return aIndex < FItems.size() ? &FItems[aIndex] : nullptr;
}

// The scan goes on after a name match, as an entry further back may match in full. Without a full
// match the newest entry of that name is returned, or -1 if there is none.
std::int32_t TqvtHTTP2_DynamicTable::GetBestMatchingIndex(const TqvtHTTP2_TableEntry& aField,
                                                          bool& aIsFullMatch) const {
    aIsFullMatch = false;
    std::int32_t nameMatch = -1;
    for (std::size_t i = 0; i < FItems.size(); ++i) {
        if (FItems[i].Name != aField.Name) continue;
        if (FItems[i].Value == aField.Value) {
            aIsFullMatch = true;
            return static_cast<std::int32_t>(i);
        }
        if (nameMatch < 0) nameMatch = static_cast<std::int32_t>(i);
    }
    return nameMatch;
}

void TqvtHTTP2_DynamicTable::SetMaxTableSize(std::uint32_t aValue) {
    // The limit is stored first and the surplus evicted at once, so setting 0 empties the table.
    FMaxTableSize = aValue;
    EvictTo(aValue);
}

// ---------------------------------------------------------------------------
// Header table

TqvtHTTP2_DynamicTable& TqvtHTTP2_HeaderTable::Dynamic() {
    // The table is made on first use. The const getters below do not create it and answer with an
    // empty table of default size until then.
    if (!FDynamicTable) FDynamicTable = std::make_unique<TqvtHTTP2_DynamicTable>();
    return *FDynamicTable;
}

void TqvtHTTP2_HeaderTable::AddItem(std::string_view aName, std::string_view aValue) {
    Dynamic().AddItem(aName, aValue);
}

// Static and dynamic entries share one index range: 1 to 61 are static and 62 is the newest
// dynamic entry, which maps to 62 - 61 - 1 = 0 in the dynamic table. Index 0 is not valid in HPACK
// and raises.
const TqvtHTTP2_TableEntry* TqvtHTTP2_HeaderTable::GetItem(std::uint32_t Index) {
    if (Index == 0) Fail(MsgHpackIndexNotFound);
    if (Index <= StaticTableLength) return &StaticEntries()[Index - 1];
    return Dynamic().GetItem(Index - StaticTableLength - 1);
}

// Prefers a static full match, then a dynamic full match, then a static name and last a dynamic
// name. The result is an HPACK index, so a match at dynamic position 0 gives 62; -1 means that the
// name has to be written out.
std::int32_t TqvtHTTP2_HeaderTable::GetBestMatchingIndex(const TqvtHTTP2_TableEntry& aField,
                                                         bool& aIsFullMatch) {
    aIsFullMatch = false;
    std::int32_t staticName = -1;
    for (std::size_t i = 0; i < HpackStaticTable.size(); ++i) {
        if (HpackStaticTable[i].Name != aField.Name) continue;
        if (HpackStaticTable[i].Value == aField.Value) {
            aIsFullMatch = true;
            return static_cast<std::int32_t>(i + 1);
        }
        if (staticName < 0) staticName = static_cast<std::int32_t>(i + 1);
    }
    bool dynamicFull = false;
    const std::int32_t dynamic = Dynamic().GetBestMatchingIndex(aField, dynamicFull);
    constexpr auto firstDynamic = static_cast<std::int32_t>(StaticTableLength + 1);
    if (dynamicFull) {
        aIsFullMatch = true;
        return firstDynamic + dynamic;
    }
    if (staticName > 0) return staticName;
    return dynamic >= 0 ? firstDynamic + dynamic : -1;
}

std::size_t TqvtHTTP2_HeaderTable::DynamicTableLength() const {
    return FDynamicTable ? FDynamicTable->Count() : 0;
}

std::uint32_t TqvtHTTP2_HeaderTable::MaxDynamicTableSize() const {
    return FDynamicTable ? FDynamicTable->MaxTableSize()
                         : TqvtHTTP2_DynamicTable::DefaultMaxTableSize;
}

void TqvtHTTP2_HeaderTable::SetMaxDynamicTableSize(std::uint32_t aValue) {
    Dynamic().SetMaxTableSize(aValue);
}

std::uint32_t TqvtHTTP2_HeaderTable::UsedDynamicTableSize() const {
    return FDynamicTable ? FDynamicTable->UsedSize() : 0;
}

std::uint64_t TqvtHTTP2_HeaderTable::DynamicTableChanges() const {
    return FDynamicTable ? FDynamicTable->Changes() : 0;
}

// ---------------------------------------------------------------------------
// Encoder

std::vector<std::uint8_t> TqvtHTTP2_HPACK::EncodeIntegerToBytes(std::uint32_t aValue,
                                                                std::uint8_t aPrefix,
                                                                std::uint8_t aMarker) {
    std::vector<std::uint8_t> bytes(IntegerSize(aValue, aPrefix));
    std::size_t pos = 0;
    WriteInteger(bytes, pos, aValue, aPrefix, aMarker);
    return bytes;
}

std::vector<std::uint8_t> TqvtHTTP2_HPACK::EncodeStringToBytes(std::string_view aText,
                                                               TqvtHPackHuffmanStrategy aStrategy) {
    std::vector<std::uint8_t> bytes(StringSize(aText, aStrategy));
    std::size_t pos = 0;
    WriteString(bytes, pos, aText, aStrategy);
    return bytes;
}

// Resizes this side at once, but the peer learns of it only from the next Encode. The lowest size
// since then is kept beside the last one: going from 4096 to 1024 and on to 2048 has to be sent as
// 1024, then 2048, or the peer would keep entries that were evicted here.
void TqvtHTTP2_HPACK::SetDynamicTableSize(std::uint32_t aValue) {
    if (aValue == FHeaderTable.MaxDynamicTableSize()) return;
    FTableSizeUpdateFinalValue = aValue;
    if (FTableSizeUpdateMinValue < 0 || aValue < FTableSizeUpdateMinValue) {
        FTableSizeUpdateMinValue = aValue;
    }
    FHeaderTable.SetMaxDynamicTableSize(aValue);
}

// Writes from aOffset on and counts UsedBytes from there. FieldCount is the number of fields
// written whole and can be less than the number given. Fields are handled in order, since one may
// enter the table and serve as an index for the next.
void TqvtHTTP2_HPACK::Encode(std::span<std::uint8_t> aBuffer, std::size_t aOffset,
                             std::span<const TqvtHTTP2_TableEntry> aHeaders, std::size_t& UsedBytes,
                             std::size_t& FieldCount) {
    UsedBytes = 0;
    FieldCount = 0;
    std::size_t pos = aOffset;
    if (FTableSizeUpdateFinalValue >= 0) {
        const auto finalValue = static_cast<std::uint32_t>(FTableSizeUpdateFinalValue);
        const auto minValue = static_cast<std::uint32_t>(FTableSizeUpdateMinValue);
        std::size_t size = IntegerSize(finalValue, 5);
        if (minValue != finalValue) size += IntegerSize(minValue, 5);
        // The table is already resized; leaving the update out would make the
        // peer index a different table.
        if (pos > aBuffer.size() || aBuffer.size() - pos < size) Fail(MsgHpackNoRoomForUpdate);
        if (minValue != finalValue) WriteInteger(aBuffer, pos, minValue, 5, 0x20);
        WriteInteger(aBuffer, pos, finalValue, 5, 0x20);
        // Cleared only once the update is written; when there is no room, Fail leaves both values
        // pending.
        FTableSizeUpdateMinValue = -1;
        FTableSizeUpdateFinalValue = -1;
    }
    for (const TqvtHTTP2_TableEntry& field : aHeaders) {
        bool fullMatch = false;
        const std::int32_t index = FHeaderTable.GetBestMatchingIndex(field, fullMatch);
        // The leading bits of the first byte name the form and the prefix is what they leave free:
        // 0x80 with 7 bits is a full index, 0x40 with 6 a literal that enters the table, 0x10 with
        // 4 one that must never be indexed and 0 with 4 one that is merely not added.
        std::uint8_t marker = 0x80;
        std::uint8_t prefix = 7;
        bool addToTable = false;
        std::size_t size = 0;
        if (fullMatch) {
            size = IntegerSize(static_cast<std::uint32_t>(index), prefix);
        } else {
            if (field.Sensitive) {
                marker = 0x10;
                prefix = 4;
            } else if (FHeaderTable.MaxDynamicTableSize() >= field.Size()) {
                marker = 0x40;
                prefix = 6;
                addToTable = true;
            } else {
                // A field larger than the table is sent without indexing; adding it would empty
                // the table and make AddItem raise.
                marker = 0;
                prefix = 4;
            }
            // The extra byte is the bare marker: an index of 0 in it says that the name follows as
            // a string.
            size = index > 0 ? IntegerSize(static_cast<std::uint32_t>(index), prefix)
                             : 1 + StringSize(field.Name, FHuffmanStrategy);
            size += StringSize(field.Value, FHuffmanStrategy);
        }
        // A field that does not fit whole is left out with every later one,
        // before it can enter the table.
        if (pos > aBuffer.size() || aBuffer.size() - pos < size) break;
        if (fullMatch) {
            WriteInteger(aBuffer, pos, static_cast<std::uint32_t>(index), prefix, marker);
        } else {
            if (index > 0) {
                WriteInteger(aBuffer, pos, static_cast<std::uint32_t>(index), prefix, marker);
            } else {
                aBuffer[pos++] = marker;
                WriteString(aBuffer, pos, field.Name, FHuffmanStrategy);
            }
            WriteString(aBuffer, pos, field.Value, FHuffmanStrategy);
            // Added only after it is written, as the decoder adds it after reading, so both tables
            // change at the same point in the block.
            if (addToTable) FHeaderTable.AddItem(field.Name, field.Value);
        }
        ++FieldCount;
    }
    UsedBytes = pos - aOffset;
}

// Copies the block, so unlike the view from EncodeHeaderBlock the result outlives later calls.
std::vector<std::uint8_t> TqvtHTTP2_HPACK::BuildHeaderBlock(
    const std::vector<std::string>& aLines) {
    const std::string_view block = EncodeHeaderBlock(aLines);
    return {block.begin(), block.end()};
}

// The view points into FEncodedBlocks or FEncodedScratch, which a later call may overwrite, so it
// must be used or copied before that.
std::string_view TqvtHTTP2_HPACK::EncodeHeaderBlock(const std::vector<std::string>& aLines) {
    // A server answers most requests with the same few lists: once their
    // fields are all in the tables, encoding them again gives the same bytes.
    const bool updatePending = FTableSizeUpdateFinalValue >= 0;
    const std::uint64_t changes = FHeaderTable.DynamicTableChanges();
    // A kept block holds no size update, so it cannot be used while one is waiting to be sent.
    if (!updatePending) {
        for (const TEncodedBlock& kept : FEncodedBlocks) {
            if (kept.TableChanges == changes && kept.Lines == aLines) return kept.Block;
        }
    }

    std::vector<TqvtHTTP2_TableEntry> fields;
    fields.reserve(aLines.size());
    for (const std::string& line : aLines) {
        const std::string_view text(line);
        // A leading colon belongs to the name. For ":status: 200" the name ends at the second
        // colon and gives ":status"; the search from position 1 finds that same colon, and
        // trimming the rest gives "200".
        const bool pseudo = !text.empty() && text.front() == ':';
        const std::size_t nameStart = pseudo ? 1 : 0;
        std::size_t nameEnd = nameStart;
        while (nameEnd < text.size() && text[nameEnd] != ':' && !IsBlank(text[nameEnd]))
            ++nameEnd;
        TqvtHTTP2_TableEntry field;
        if (pseudo) field.Name.push_back(':');
        field.Name.append(Lower(text.substr(nameStart, nameEnd - nameStart)));
        const std::size_t colon = text.size() > 1 ? text.find(':', 1) : std::string_view::npos;
        field.Value =
            std::string(Trim(colon == std::string_view::npos ? text : text.substr(colon + 1)));
        fields.push_back(std::move(field));
    }

    // Keep room in the table: shrink it when nearly full, then grow it back.
    const std::uint32_t current = DynamicTableSize();
    // With a size and limit of 4096 the threshold is 3686: if 3700 bytes are used, the table is
    // halved to 2048, which drops the oldest entries. When it passes 1843 it goes back to 4096.
    // This must come before Encode, which writes the resulting size update at the front of the
    // block.
    if (std::uint64_t{current} * 9 / 10 < DynamicTableUsedSize()) {
        const std::uint32_t limit = std::min(FDynamicTableSizeLimit, MaxEncoderTableSize);
        SetDynamicTableSize(current < limit ? limit : current / 2);
    }

    std::vector<std::uint8_t> block(HeaderBlockSize);
    std::size_t used = 0;
    std::size_t count = 0;
    Encode(block, 0, fields, used, count);
    std::string& out = FEncodedScratch;
    std::size_t listBytes = 0;
    for (const std::string& line : aLines)
        listBytes += line.size();
    // An unchanged counter means that nothing was added or resized, so the same lines would give
    // the same bytes again. A new list usually adds fields on its first pass and is kept from the
    // second. A resize made above also moves the counter, so its block is not kept. The size test
    // bounds the memory held by one kept list.
    if (!updatePending && FHeaderTable.DynamicTableChanges() == changes &&
        listBytes + used <= EncodedListKeptMax) {
        // The list grows until it holds EncodedBlocksKept blocks, then the oldest is overwritten.
        // FEncodedBlocksNext moves in step with the growth, so it refers to an existing element.
        if (FEncodedBlocks.size() < EncodedBlocksKept) FEncodedBlocks.emplace_back();
        TEncodedBlock& kept = FEncodedBlocks[FEncodedBlocksNext];
        FEncodedBlocksNext = (FEncodedBlocksNext + 1) % EncodedBlocksKept;
        kept.Lines = aLines;
        kept.TableChanges = changes;
        kept.Block.assign(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(used));
        return kept.Block;
    }
    out.assign(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(used));
    return out;
}

// ---------------------------------------------------------------------------
// Decoder

void TqvtHTTP2_HPACK::ResetDecoder() {
    // Forgets a field that was begun but leaves the dynamic table alone. A current task of -1
    // means that no field is open, which Decode uses to choose between a first byte and a pending
    // task.
    for (auto& task : FDecoderTasks)
        task = TqvtHTTP2_DecoderTask{};
    FDecoderCurTask = -1;
    FDecoderAddToTable = false;
    FDecoderSensitive = false;
}

void TqvtHTTP2_HPACK::AddDecodedField(std::string_view aName, std::string_view aValue) {
    const std::uint32_t maximum = FHeaderTable.MaxDynamicTableSize();
    if (std::uint64_t{aName.size()} + aValue.size() + 32 > maximum) {
        // RFC 7541 4.4: a peer may index a field larger than the table; that
        // empties the table and is not an error.
        FHeaderTable.SetMaxDynamicTableSize(0);
        // Setting 0 evicted the entries; the limit itself goes back to what it was.
        FHeaderTable.SetMaxDynamicTableSize(maximum);
        return;
    }
    FHeaderTable.AddItem(aName, aValue);
}

// The arguments may refer to a table entry or a local string, so they are copied first. The
// sensitive flag must be read before ResetDecoder clears it.
void TqvtHTTP2_HPACK::FinishField(std::string_view aName, std::string_view aValue) {
    FDecoderHeaderField.Name.assign(aName);
    FDecoderHeaderField.Value.assign(aValue);
    FDecoderHeaderField.Sensitive = FDecoderSensitive;
    FDecoderHeaderSize = FDecoderHeaderField.Size();
    ResetDecoder();
    // A size update is allowed only ahead of a block's first field (RFC 7541 4.2).
    FDecoderAllowTableSizeUpdates = false;
    FDecoderDone = true;
}

// Chooses the task list from the leading bits. It returns 0 when the first byte also holds the
// start of an integer, which the first task then reads again, and 1 when the byte is used up
// because a name string follows. 0x82 is index 2; 0x41 takes its name from index 1 and reads a
// value; 0x10 reads both and marks the field sensitive.
std::size_t TqvtHTTP2_HPACK::DoHandleStartOfPacket(std::span<const std::uint8_t> aBuffer,
                                                   std::size_t aOffset) {
    if (aOffset >= aBuffer.size()) return 0;
    const std::uint8_t first = aBuffer[aOffset];
    ResetDecoder();
    FDecoderDone = false;
    auto set = [this](std::initializer_list<TqvtHPackDecoderTaskType> aTypes,
                      std::int32_t aPrefix) {
        std::size_t i = 0;
        for (const auto type : aTypes) {
            FDecoderTasks[i]._Type = type;
            // IntData holds the prefix width until the integer is read, then the integer itself.
            if (type == hpttStartReadInt) FDecoderTasks[i].IntData = aPrefix;
            ++i;
        }
        FDecoderCurTask = 0;
    };
    const auto newName = {hpttStartReadString, hpttStartReadString, hpttHandleNoneIndexed};
    // The bits are tested from the top down, since below the first one set they belong to the
    // index or size.
    if ((first & 0x80) != 0) {
        set({hpttStartReadInt, hpttHandleFullyIndexed}, 7);
        return 0;
    }
    if ((first & 0x40) != 0) {
        FDecoderAddToTable = true;
        if (first == 0x40) {
            set(newName, 0);
            return 1;
        }
        set({hpttStartReadInt, hpttStartReadString, hpttHandleNameIndexed}, 6);
        return 0;
    }
    if ((first & 0x20) != 0) {
        if (!FDecoderAllowTableSizeUpdates) Fail(MsgHpackTableUpdateNotAllowed);
        set({hpttStartReadInt, hpttHandleTableUpdate}, 5);
        return 0;
    }
    FDecoderSensitive = (first & 0x10) != 0;
    if ((first & 0x0F) == 0) {
        set(newName, 0);
        return 1;
    }
    set({hpttStartReadInt, hpttStartReadString, hpttHandleNameIndexed}, 4);
    return 0;
}

// Runs the current task and returns the bytes it used. A read task moves on to the next task when
// it is complete, or asks the caller to stop until more input comes; a handle task uses no bytes
// and closes the field.
std::size_t TqvtHTTP2_HPACK::DoExecutePendingTask(std::span<const std::uint8_t> aBuffer,
                                                  std::size_t aOffset, bool& aExecuteMoreTaks) {
    aExecuteMoreTaks = true;
    TqvtHTTP2_DecoderTask& task = FDecoderTasks[FDecoderCurTask];
    std::size_t consumed = 0;
    switch (task._Type) {
        case hpttNone:
            ResetDecoder();
            return 0;
        case hpttStartReadInt:
        case hpttContReadInt:
            if (aOffset >= aBuffer.size()) break;
            consumed =
                task._Type == hpttStartReadInt
                    ? DecodeIntegerStart(aBuffer, aOffset, static_cast<std::uint8_t>(task.IntData))
                    : DecodeIntegerContinue(aBuffer, aOffset);
            if (FDecodeIntDone) {
                task.IntData = static_cast<std::int32_t>(FDecodeIntResult);
                ++FDecoderCurTask;
            } else {
                // Turns the start step into its continuing form, so that the next call resumes the
                // integer instead of reading a new prefix.
                task._Type = hpttContReadInt;
                aExecuteMoreTaks = false;
            }
            return consumed;
        case hpttStartReadString:
        case hpttContReadString:
            if (aOffset >= aBuffer.size()) break;
            consumed = task._Type == hpttStartReadString ? DecodeStringStart(aBuffer, aOffset)
                                                         : DecodeStringContinue(aBuffer, aOffset);
            if (FDecodeStrDone) {
                // Name and value are read through the same members, so the name is moved into its
                // task before the value overwrites it.
                task.StringData = std::move(FDecodeStrResult);
                FDecodeStrResult.clear();
                ++FDecoderCurTask;
            } else {
                task._Type = hpttContReadString;
                aExecuteMoreTaks = false;
            }
            return consumed;
        case hpttHandleFullyIndexed: {
            const TqvtHTTP2_TableEntry* entry =
                FHeaderTable.GetItem(static_cast<std::uint32_t>(FDecoderTasks[0].IntData));
            if (entry == nullptr) Fail(MsgHpackItemNotFound);
            FinishField(entry->Name, entry->Value);
            return 0;
        }
        case hpttHandleNameIndexed: {
            const TqvtHTTP2_TableEntry* entry =
                FHeaderTable.GetItem(static_cast<std::uint32_t>(FDecoderTasks[0].IntData));
            if (entry == nullptr) Fail(MsgHpackItemNotFound);
            // Copied first: adding may evict the entry the name came from.
            const std::string name = entry->Name;
            const std::string value = std::move(FDecoderTasks[1].StringData);
            if (FDecoderAddToTable) AddDecodedField(name, value);
            FinishField(name, value);
            return 0;
        }
        case hpttHandleNoneIndexed: {
            const std::string name = std::move(FDecoderTasks[0].StringData);
            const std::string value = std::move(FDecoderTasks[1].StringData);
            if (FDecoderAddToTable) AddDecodedField(name, value);
            FinishField(name, value);
            return 0;
        }
        case hpttHandleTableUpdate: {
            const auto size = static_cast<std::uint32_t>(FDecoderTasks[0].IntData);
            if (size > FDynamicTableSizeLimit) Fail(MsgHpackTableSizeLimit);
            FHeaderTable.SetMaxDynamicTableSize(size);
            // A size update yields no field: FDecoderDone stays false and Decode goes on with the
            // next first byte.
            ResetDecoder();
            return 0;
        }
    }
    aExecuteMoreTaks = false;  // a read step with no input left
    return 0;
}

// Reads up to the end of one field, along with size updates ahead of it, and returns the bytes
// used. FDecoderDone tells whether a field was finished; if not, the tasks keep their place for
// the next call.
std::size_t TqvtHTTP2_HPACK::Decode(std::span<const std::uint8_t> aBuffer, std::size_t aOffset) {
    std::size_t pos = aOffset;
    FDecoderDone = false;
    while (!FDecoderDone) {
        if (FDecoderCurTask < 0) {
            if (pos >= aBuffer.size()) break;
            pos += DoHandleStartOfPacket(aBuffer, pos);
            continue;
        }
        bool more = true;
        pos += DoExecutePendingTask(aBuffer, pos, more);
        if (!more) break;
    }
    return pos - aOffset;
}

// aLength is an end position in aBuffer, not a count from aOffset: offset 10 with length 50
// decodes bytes 10 to 49. Fields are appended as they finish, so after an exception aHeaders holds
// those read before it.
void TqvtHTTP2_HPACK::Decode(std::span<const std::uint8_t> aBuffer, std::size_t aOffset,
                             std::size_t aLength, std::vector<std::string>& aHeaders) {
    aHeaders.clear();
    const auto block = aBuffer.first(std::min(aLength, aBuffer.size()));
    ResetDecoder();
    FDecoderAllowTableSizeUpdates = true;
    std::uint64_t listSize = 0;
    std::size_t pos = aOffset;
    while (pos < block.size()) {
        pos += Decode(block, pos);
        // Input ran out. This is in order after a closing size update, while a task still open is
        // reported as a truncated block below.
        if (!FDecoderDone) break;
        const TqvtHTTP2_TableEntry& field = FDecoderHeaderField;
        if (field.Name.empty()) {
            RaiseHTTP2Error(h2erCOMPRESSION_ERROR, MsgHpackEmptyName, h2errGO_AWAY, 0);
        }
        // The peer chooses how often a large table entry is repeated; the
        // decoded list must stay bounded whatever the block's size.
        listSize += FDecoderHeaderSize;
        if (listSize > FMaxHeaderListSize) Fail(MsgHpackHeaderListTooLarge);
        std::string line;
        line.reserve(field.Name.size() + 1 + field.Value.size());
        line.append(field.Name).append("=").append(field.Value);
        aHeaders.push_back(std::move(line));
    }
    if (FDecoderCurTask >= 0) {
        ResetDecoder();
        Fail(MsgHpackBlockTruncated);
    }
}

// A prefix below all ones is the whole value. Otherwise more bytes follow: for FF AD 01 with 7
// bits, 127 plus 45 plus 1 shifted by 7 gives 300. The byte at aOffset must exist, but those after
// it may arrive later.
std::size_t TqvtHTTP2_HPACK::DecodeIntegerStart(std::span<const std::uint8_t> aBuffer,
                                                std::size_t aOffset, std::uint8_t aPrefix) {
    const std::uint32_t limit = (1U << aPrefix) - 1;
    FDecodeIntResult = aBuffer[aOffset] & limit;
    FDecodeIntAcum = 0;
    FDecodeIntConsumed = 1;
    FDecodeIntDone = FDecodeIntResult < limit;
    if (FDecodeIntDone) return 1;
    return 1 + DecodeIntegerContinue(aBuffer, aOffset + 1);
}

std::size_t TqvtHTTP2_HPACK::DecodeIntegerContinue(std::span<const std::uint8_t> aBuffer,
                                                   std::size_t aOffset) {
    std::size_t pos = aOffset;
    while (pos < aBuffer.size() && !FDecodeIntDone) {
        const std::uint8_t byte = aBuffer[pos++];
        ++FDecodeIntConsumed;
        if (FDecodeIntAcum > MaxIntegerShift) Fail(MsgHpackInvalidInteger);
        // Added in 64 bits, because 127 shifted by 28 no longer fits in 32 and could wrap to a
        // small, acceptable number.
        const std::uint64_t value =
            FDecodeIntResult + (std::uint64_t{byte & 127U} << FDecodeIntAcum);
        if (value > MaxIntegerValue) Fail(MsgHpackInvalidInteger);
        FDecodeIntResult = static_cast<std::uint32_t>(value);
        FDecodeIntAcum += 7;
        FDecodeIntDone = (byte & 128U) == 0;
    }
    return pos - aOffset;
}

// Reuses the integer members for the length, which is possible because an index read before it is
// already stored in its task.
std::size_t TqvtHTTP2_HPACK::DecodeStringStart(std::span<const std::uint8_t> aBuffer,
                                               std::size_t aOffset) {
    FDecodeStrHuffman = (aBuffer[aOffset] & 0x80) != 0;
    FDecodeStrMaxLength = FMaxStringLength;
    FDecodeStrDone = false;
    FDecodeStrResult.clear();
    FDecodeStrBuffer.clear();
    FDecodeStrBufferOffset = 0;
    FDecodeStrOctetLength = 0;
    FDecodeStrLength = 0;
    FDecodeStrState = hpstDecodeLength;
    const std::size_t consumed = DecodeIntegerStart(aBuffer, aOffset, 7);
    return consumed + DecodeStringContinue(aBuffer, aOffset + consumed);
}

std::size_t TqvtHTTP2_HPACK::DecodeStringContinue(std::span<const std::uint8_t> aBuffer,
                                                  std::size_t aOffset) {
    std::size_t pos = aOffset;
    if (FDecodeStrState == hpstDecodeLength) {
        if (!FDecodeIntDone) pos += DecodeIntegerContinue(aBuffer, pos);
        if (!FDecodeIntDone) return pos - aOffset;
        // Checked before any data is gathered. For a Huffman string this is the coded length, not
        // the length of the text.
        if (FDecodeIntResult > FDecodeStrMaxLength) Fail(MsgHpackMaxStringLength);
        FDecodeStrLength = FDecodeIntResult;
        FDecodeStrState = hpstDecodeData;
    }
    if (FDecodeStrState == hpstDecodeData) {
        // Gathered as it arrives: a length the peer announces but never
        // sends costs nothing up front.
        const std::size_t take =
            std::min<std::size_t>(FDecodeStrLength - FDecodeStrOctetLength, aBuffer.size() - pos);
        FDecodeStrBuffer.append(reinterpret_cast<const char*>(aBuffer.data() + pos), take);
        pos += take;
        FDecodeStrOctetLength += static_cast<std::uint32_t>(take);
        // Also true at once for a length of 0, so an empty string is finished without another
        // byte.
        if (FDecodeStrOctetLength == FDecodeStrLength) {
            if (FDecodeStrHuffman) {
                HuffmanDecode();
            } else {
                FDecodeStrResult = std::move(FDecodeStrBuffer);
            }
            FDecodeStrBuffer.clear();
            FDecodeStrState = hpstStartDecode;
            FDecodeStrDone = true;
        }
    }
    return pos - aOffset;
}

// Builds the tree on first use and keeps it. A code is walked from its top bit, so 10 means
// Child1, then Child0, and the symbol is stored in the node where it ends. The finished tree is
// stored last, so an exception while building leaves no partial one behind.
const TqvtHTTP2_Huffman_TreeNode& TqvtHTTP2_HPACK::HuffmanRoot() {
    if (FHuffmanRoot) return *FHuffmanRoot;
    auto root = std::make_unique<TqvtHTTP2_Huffman_TreeNode>();
    for (std::size_t symbol = 0; symbol < HpackHuffmanCodes.size(); ++symbol) {
        const auto& code = HpackHuffmanCodes[symbol];
        TqvtHTTP2_Huffman_TreeNode* node = root.get();
        for (int bit = code.Bits - 1; bit >= 0; --bit) {
            auto& child = ((code.Code >> bit) & 1U) != 0 ? node->Child1 : node->Child0;
            if (!child) child = std::make_unique<TqvtHTTP2_Huffman_TreeNode>();
            node = child.get();
        }
        node->Value = static_cast<std::int32_t>(symbol);
    }
    FHuffmanRoot = std::move(root);
    return *FHuffmanRoot;
}

void TqvtHTTP2_HPACK::HuffmanDecode() {
    const TqvtHTTP2_Huffman_TreeNode& root = HuffmanRoot();
    std::string out;
    // Only an estimate: the shortest codes have 5 bits, so 10 bytes can hold 16 symbols while 15
    // are reserved, and the string grows if needed.
    out.reserve((3 * FDecodeStrBuffer.size() + 1) / 2);
    const TqvtHTTP2_Huffman_TreeNode* node = &root;
    unsigned bitsSinceSymbol = 0;
    bool onlyOnes = true;  // every bit since the last symbol was 1
    for (const char c : FDecodeStrBuffer) {
        const auto byte = static_cast<unsigned char>(c);
        for (int bit = 7; bit >= 0; --bit) {
            const bool one = ((byte >> bit) & 1U) != 0;
            node = one ? node->Child1.get() : node->Child0.get();
            if (node == nullptr) Fail(MsgHpackInvalidHuffman);
            ++bitsSinceSymbol;
            onlyOnes = onlyOnes && one;
            // A negative Value marks an inner node, so the code is not complete yet.
            if (node->Value < 0) continue;
            if (node->Value == EOSSymbol) Fail(MsgHpackHuffmanEOS);
            out.push_back(static_cast<char>(node->Value));
            node = &root;
            // What is counted from here on is either the next code or the padding: after a last
            // byte of 10111111 whose first three bits end a symbol, five ones remain and are
            // accepted.
            bitsSinceSymbol = 0;
            onlyOnes = true;
        }
    }
    // RFC 7541 5.2: padding is at most 7 bits, all taken from EOS (ones).
    if (bitsSinceSymbol > 7) Fail(MsgHpackPaddingTooLong);
    if (!onlyOnes) Fail(MsgHpackInvalidPadding);
    FDecodeStrResult = std::move(out);
}

}  // namespace qvt
