// HPACK header compression (RFC 7541): the static and dynamic tables, the
// Huffman code, an incremental field decoder and the encoder with its header
// block builder. Pure: bytes in, values out; no I/O and no lock. One codec
// belongs to one direction of one connection and is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvt {

/// One header field.
struct TqvtHTTP2_TableEntry {
    std::string Name;
    std::string Value;
    bool Sensitive = false;  // never to be indexed, by us or by any intermediary
    bool LocalVar = false;   // a static-table entry, not part of the dynamic table

    [[nodiscard]] std::uint32_t NameLength() const {
        return static_cast<std::uint32_t>(Name.size());
    }
    [[nodiscard]] std::uint32_t ValueLength() const {
        return static_cast<std::uint32_t>(Value.size());
    }
    /// What the entry counts against a table: both lengths plus 32 (RFC 7541 §4.1).
    [[nodiscard]] std::uint64_t Size() const {
        return std::uint64_t{Name.size()} + Value.size() + 32;
    }
};

/// The dynamic table: newest entry at position 0, evicted from the oldest end.
class TqvtHTTP2_DynamicTable {
public:
    static constexpr std::uint32_t DefaultMaxTableSize = 4096;

    /// Adds (name, value) after evicting room for it. Throws
    /// std::runtime_error("Header Field greater than MaxTableSize") when the
    /// maximum is above 0 and below the entry's size; the table is empty then.
    void AddItem(std::string_view aName, std::string_view aValue);
    /// Removes the entry at `aIndex` (0 = newest); false when there is none.
    bool DeleteItem(std::size_t aIndex);
    /// The entry at `aIndex` (0 = newest), nullptr beyond the last one.
    [[nodiscard]] const TqvtHTTP2_TableEntry* GetItem(std::size_t aIndex) const;
    /// Position of the first entry equal in name and value (aIsFullMatch set),
    /// else of the first equal in name, else -1.
    [[nodiscard]] std::int32_t GetBestMatchingIndex(const TqvtHTTP2_TableEntry& aField,
                                                    bool& aIsFullMatch) const;

    [[nodiscard]] std::size_t Count() const { return FItems.size(); }
    [[nodiscard]] std::uint32_t MaxTableSize() const { return FMaxTableSize; }
    /// Lowering evicts from the oldest end until the entries fit.
    void SetMaxTableSize(std::uint32_t aValue);
    [[nodiscard]] std::uint32_t UsedSize() const { return FUsedSize; }
    /// Counts every change of entries or maximum: equal counts, equal table.
    [[nodiscard]] std::uint64_t Changes() const { return FChanges; }

private:
    void EvictTo(std::uint64_t aLimit);

    std::deque<TqvtHTTP2_TableEntry> FItems;
    std::uint32_t FMaxTableSize = DefaultMaxTableSize;
    std::uint32_t FUsedSize = 0;
    std::uint64_t FChanges = 0;
};

/// The static table (1 to 61) and the dynamic table (62 on) as one index space.
class TqvtHTTP2_HeaderTable {
public:
    static constexpr std::uint32_t StaticTableLength = 61;

    void AddItem(std::string_view aName, std::string_view aValue);
    /// 1 to 61: the static entry (`LocalVar` set); 62 on: the dynamic entry,
    /// nullptr when there is none. Index 0 throws
    /// std::runtime_error("Header cannot be found by index.").
    [[nodiscard]] const TqvtHTTP2_TableEntry* GetItem(std::uint32_t Index);
    /// Full match in the static table, then in the dynamic table; then the
    /// first static name match, then the first dynamic one; else -1.
    [[nodiscard]] std::int32_t GetBestMatchingIndex(const TqvtHTTP2_TableEntry& aField,
                                                    bool& aIsFullMatch);

    [[nodiscard]] std::size_t DynamicTableLength() const;
    [[nodiscard]] std::uint32_t MaxDynamicTableSize() const;
    void SetMaxDynamicTableSize(std::uint32_t aValue);
    [[nodiscard]] std::uint32_t UsedDynamicTableSize() const;
    /// The dynamic table's change count (`TqvtHTTP2_DynamicTable::Changes`).
    [[nodiscard]] std::uint64_t DynamicTableChanges() const;

private:
    TqvtHTTP2_DynamicTable& Dynamic();

    std::unique_ptr<TqvtHTTP2_DynamicTable> FDynamicTable;  // created on first use
};

/// A node of the Huffman decoding tree; bit 1 leads to `Child1`.
struct TqvtHTTP2_Huffman_TreeNode {
    std::unique_ptr<TqvtHTTP2_Huffman_TreeNode> Child0;
    std::unique_ptr<TqvtHTTP2_Huffman_TreeNode> Child1;
    std::int32_t Value = -1;  // -1 for an inner node, else the symbol 0 to 256
};

enum TqvtHPackHuffmanStrategy : std::uint8_t { h2huNever, h2huAlways, h2huIfSmaller };

enum TqvtHPackDecoderTaskType : std::uint8_t {
    hpttNone,
    hpttStartReadInt,
    hpttContReadInt,
    hpttStartReadString,
    hpttContReadString,
    hpttHandleFullyIndexed,
    hpttHandleNameIndexed,
    hpttHandleNoneIndexed,
    hpttHandleTableUpdate
};

enum TqvtHPackState : std::uint8_t { hpstStartDecode, hpstDecodeLength, hpstDecodeData };

struct TqvtHTTP2_DecoderTask {
    TqvtHPackDecoderTaskType _Type = hpttNone;
    std::int32_t IntData = 0;  // the integer read, or the prefix bits of a pending read
    std::string StringData;
};

/**
 * The codec of one direction. The decoder is incremental: `Decode` of one
 * field may stop at the end of its input and go on with the next call. All
 * failures are std::runtime_error with the texts of qvtWebSocket_Const.h,
 * except an empty field name in a block, a TqvtHTTP2Exception
 * (h2erCOMPRESSION_ERROR, GOAWAY). After a failure the codec's tables may no
 * longer agree with the peer's; the connection must end.
 */
class TqvtHTTP2_HPACK {
public:
    static constexpr std::uint32_t DefaultDynamicTableSizeLimit = 4096;
    static constexpr std::uint32_t DefaultMaxStringLength = 1048576;
    static constexpr std::uint32_t DefaultMaxHeaderListSize = 2097152;
    /// The header block builder never grows the encoder's table beyond this,
    /// whatever table size the peer allows.
    static constexpr std::uint32_t MaxEncoderTableSize = 65536;
    static constexpr std::size_t HeaderBlockSize = 4096;

    TqvtHTTP2_HPACK() = default;
    virtual ~TqvtHTTP2_HPACK() = default;
    TqvtHTTP2_HPACK(const TqvtHTTP2_HPACK&) = delete;
    TqvtHTTP2_HPACK& operator=(const TqvtHTTP2_HPACK&) = delete;

    // Encoding.

    /// Writes pending table size updates, then `aHeaders`, into `aBuffer`
    /// from `aOffset`. Stops without an error before the first field that
    /// does not fit whole; such a field never enters the dynamic table.
    void Encode(std::span<std::uint8_t> aBuffer, std::size_t aOffset,
                std::span<const TqvtHTTP2_TableEntry> aHeaders, std::size_t& UsedBytes,
                std::size_t& FieldCount);
    /// `aValue` with an `aPrefix`-bit prefix (4 to 7) under the marker `aMarker`.
    [[nodiscard]] virtual std::vector<std::uint8_t> EncodeIntegerToBytes(std::uint32_t aValue,
                                                                         std::uint8_t aPrefix,
                                                                         std::uint8_t aMarker);
    /// Length and bytes of `aText`, Huffman-coded as `aStrategy` says.
    [[nodiscard]] virtual std::vector<std::uint8_t> EncodeStringToBytes(
        std::string_view aText, TqvtHPackHuffmanStrategy aStrategy);
    /// The header block of HEADERS and PUSH_PROMISE: one field per line
    /// ("name: value"), at most `HeaderBlockSize` bytes.
    [[nodiscard]] std::vector<std::uint8_t> BuildHeaderBlock(
        const std::vector<std::string>& aLines);
    /// `BuildHeaderBlock` as a view that holds until the next call. A list
    /// encoded before that added nothing to the table, with the table
    /// unchanged since, is the same block again: it is not encoded anew.
    [[nodiscard]] std::string_view EncodeHeaderBlock(const std::vector<std::string>& aLines);

    // Decoding.

    /// Pending size updates and at most one field from `aBuffer` at
    /// `aOffset`, never past the end of `aBuffer`; returns the bytes consumed.
    /// `DecoderDone()` tells whether a field was finished.
    std::size_t Decode(std::span<const std::uint8_t> aBuffer, std::size_t aOffset);
    /// Clears `aHeaders`, then appends "name=value" for each field of the
    /// block between `aOffset` and `aLength` (an end position in `aBuffer`).
    void Decode(std::span<const std::uint8_t> aBuffer, std::size_t aOffset, std::size_t aLength,
                std::vector<std::string>& aHeaders);
    std::size_t DoHandleStartOfPacket(std::span<const std::uint8_t> aBuffer, std::size_t aOffset);
    std::size_t DoExecutePendingTask(std::span<const std::uint8_t> aBuffer, std::size_t aOffset,
                                     bool& aExecuteMoreTaks);

    [[nodiscard]] bool DecoderDone() const { return FDecoderDone; }
    /// The last field decoded.
    [[nodiscard]] const TqvtHTTP2_TableEntry& DecoderHeaderField() const {
        return FDecoderHeaderField;
    }
    [[nodiscard]] std::uint64_t DecoderHeaderSize() const { return FDecoderHeaderSize; }

    // Settings and the tables.

    [[nodiscard]] std::uint32_t DynamicTableSizeLimit() const { return FDynamicTableSizeLimit; }
    void SetDynamicTableSizeLimit(std::uint32_t aValue) { FDynamicTableSizeLimit = aValue; }
    [[nodiscard]] TqvtHPackHuffmanStrategy HuffmanStrategy() const { return FHuffmanStrategy; }
    void SetHuffmanStrategy(TqvtHPackHuffmanStrategy aValue) {
        FHuffmanStrategy = aValue;
        FEncodedBlocks.clear();  // encoded with the strategy before
        FEncodedBlocksNext = 0;
    }
    [[nodiscard]] std::uint32_t MaxStringLength() const { return FMaxStringLength; }
    void SetMaxStringLength(std::uint32_t aValue) { FMaxStringLength = aValue; }
    /// Largest sum of field sizes (name + value + 32) of one decoded block.
    [[nodiscard]] std::uint32_t MaxHeaderListSize() const { return FMaxHeaderListSize; }
    void SetMaxHeaderListSize(std::uint32_t aValue) { FMaxHeaderListSize = aValue; }

    [[nodiscard]] std::size_t DynamicTableLength() const {
        return FHeaderTable.DynamicTableLength();
    }
    [[nodiscard]] std::uint32_t DynamicTableUsedSize() const {
        return FHeaderTable.UsedDynamicTableSize();
    }
    [[nodiscard]] std::uint32_t DynamicTableSize() const {
        return FHeaderTable.MaxDynamicTableSize();
    }
    /// The encoder's table maximum; the change reaches the peer as a size
    /// update at the start of the next encoded block.
    void SetDynamicTableSize(std::uint32_t aValue);
    [[nodiscard]] TqvtHTTP2_HeaderTable& HeaderTable() { return FHeaderTable; }

protected:
    /// Starts reading an integer with an `aPrefix`-bit prefix at `aOffset`.
    virtual std::size_t DecodeIntegerStart(std::span<const std::uint8_t> aBuffer,
                                           std::size_t aOffset, std::uint8_t aPrefix);
    /// Starts reading a string at `aOffset`.
    virtual std::size_t DecodeStringStart(std::span<const std::uint8_t> aBuffer,
                                          std::size_t aOffset);

private:
    std::size_t DecodeIntegerContinue(std::span<const std::uint8_t> aBuffer, std::size_t aOffset);
    std::size_t DecodeStringContinue(std::span<const std::uint8_t> aBuffer, std::size_t aOffset);
    void HuffmanDecode();
    const TqvtHTTP2_Huffman_TreeNode& HuffmanRoot();
    void ResetDecoder();
    void AddDecodedField(std::string_view aName, std::string_view aValue);
    void FinishField(std::string_view aName, std::string_view aValue);

    std::uint32_t FDynamicTableSizeLimit = DefaultDynamicTableSizeLimit;
    TqvtHPackHuffmanStrategy FHuffmanStrategy = h2huIfSmaller;
    std::uint32_t FMaxStringLength = DefaultMaxStringLength;
    std::uint32_t FMaxHeaderListSize = DefaultMaxHeaderListSize;
    std::int64_t FTableSizeUpdateMinValue = -1;    // -1: no update pending
    std::int64_t FTableSizeUpdateFinalValue = -1;  // -1: no update pending
    TqvtHTTP2_HeaderTable FHeaderTable;
    std::unique_ptr<TqvtHTTP2_Huffman_TreeNode> FHuffmanRoot;  // built on first use
    /// Header lists whose encoding left the table as it was, with their block.
    struct TEncodedBlock {
        std::vector<std::string> Lines;
        std::string Block;
        std::uint64_t TableChanges = 0;
    };
    static constexpr std::size_t EncodedBlocksKept = 4;
    /// Larger lists (a long redirect target) are encoded each time, so what
    /// is kept per connection stays small whatever the answers hold.
    static constexpr std::size_t EncodedListKeptMax = 2048;
    std::vector<TEncodedBlock> FEncodedBlocks;  // at most EncodedBlocksKept
    std::size_t FEncodedBlocksNext = 0;         // the one replaced next
    std::string FEncodedScratch;                // a block not kept

    TqvtHTTP2_DecoderTask FDecoderTasks[3];
    std::int32_t FDecoderCurTask = -1;  // -1: no field under way
    bool FDecoderAddToTable = false;
    bool FDecoderSensitive = false;
    bool FDecoderAllowTableSizeUpdates = true;
    bool FDecoderDone = false;
    TqvtHTTP2_TableEntry FDecoderHeaderField;
    std::uint64_t FDecoderHeaderSize = 0;

    std::uint32_t FDecodeIntResult = 0;
    std::uint32_t FDecodeIntAcum = 0;  // shift of the next continuation byte
    bool FDecodeIntDone = false;
    std::uint32_t FDecodeIntConsumed = 0;

    std::string FDecodeStrResult;
    std::uint32_t FDecodeStrLength = 0;
    bool FDecodeStrDone = false;
    bool FDecodeStrHuffman = false;
    TqvtHPackState FDecodeStrState = hpstStartDecode;
    std::uint32_t FDecodeStrOctetLength = 0;  // octets gathered so far
    std::string FDecodeStrBuffer;
    std::uint32_t FDecodeStrBufferOffset = 0;
    std::uint32_t FDecodeStrMaxLength = 0;
};

}  // namespace qvt
