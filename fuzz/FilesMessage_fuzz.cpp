// Files messages from hostile bytes: reading a whole binary message must
// either fail with one of the documented errors or give a header that writes
// and reads back to the same fields. Then any twelve field values (cut from
// the input at NUL bytes) must survive Write and Read unchanged, "|" and
// quotes included. A Files message is read whole, so there are no chunks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/codec/qvtWebSocket_Exception.h"
#include "protocols/codec/qvtWebSocket_FilesHeader.h"

namespace {

bool Same(const qvt::TqvtWSMessageFile& a, const qvt::TqvtWSMessageFile& b) {
    return a.Id() == b.Id() && a.FileId() == b.FileId() && a.FileName() == b.FileName() &&
           a.FileSize() == b.FileSize() && a.FilePosition() == b.FilePosition() &&
           a.BufferSize() == b.BufferSize() && a.Data() == b.Data() &&
           a.Streaming() == b.Streaming() && a.QoS() == b.QoS() && a.Method() == b.Method() &&
           a.Text() == b.Text() && a.Channel() == b.Channel();
}

void CheckRead(const std::string& input) {
    std::string stream = input;
    qvt::TqvtWSMessageFile header;
    try {
        qvt::ReadFilesMessage(stream, header);
    } catch (const qvt::EReadError&) {
        if (stream != input) std::abort();
        return;
    } catch (const qvt::TqvtWSException&) {
        return;
    } catch (const qvt::EConvertError&) {
        return;
    }
    if (stream.size() >= input.size()) std::abort();
    std::string again = qvt::WriteFilesMessage(header, stream);
    qvt::TqvtWSMessageFile back;
    qvt::ReadFilesMessage(again, back);
    if (!Same(header, back) || again != stream) std::abort();
}

void CheckFieldRoundTrip(const std::string& input) {
    std::vector<std::string> parts(1);
    for (char c : input) {
        if (c == '\0' && parts.size() < 9) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    parts.resize(9);
    qvt::TqvtWSMessageFile m;
    m.SetId(parts[0]);
    m.SetFileId(parts[1]);
    m.SetFileName(parts[2]);
    m.SetData(parts[3]);
    m.SetStreaming(parts[4]);
    m.SetQoS(parts[5]);
    m.SetMethod(parts[6]);
    m.SetText(parts[7]);
    m.SetChannel(parts[8]);
    m.SetFileSize(-static_cast<std::int64_t>(input.size()) * 977);
    m.SetFilePosition(static_cast<std::int64_t>(input.size()) << 33);
    m.SetBufferSize(static_cast<std::int32_t>(input.size()));
    qvt::TqvtWSMessageFile back;
    back.Read(m.Write());
    if (!Same(m, back)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    CheckRead(input);
    CheckFieldRoundTrip(input);
    return 0;
}
