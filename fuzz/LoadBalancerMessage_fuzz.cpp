// The balancer's envelopes from hostile bytes: a text envelope either fails
// with a named error or splits the input into digits, header and text with
// nothing lost; a binary envelope either fails leaving the stream whole or
// leaves a tail of the input as its data; the JSON reports never fail but as
// documented. Then fields cut from the input (at NULs) must survive Write and
// Read when they are well-formed UTF-8. Envelopes are read whole, so there
// are no chunks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzChunks.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/codec/qvtWebSocket_LoadBalancer_Message.h"
#include "core/codec/qvtWebSocket_UTF8.h"

namespace {

using qvt::detail::FuzzCheck;

void CheckTextRead(const std::string& input) {
    qvt::TqvtWSLoadBalancerMessage m;
    m.Guid = "before";
    try {
        m.Read(input);
    } catch (const qvt::EConvertError&) {
        FuzzCheck(m.Guid == "before");
        return;
    } catch (const qvt::TqvtWSException&) {
        FuzzCheck(m.Guid == "before");
        return;
    }
    FuzzCheck(input.size() >= 3 + m.Text.size());
    FuzzCheck(input.compare(input.size() - m.Text.size(), m.Text.size(), m.Text) == 0);
}

void CheckBinaryRead(const std::string& input) {
    qvt::TqvtWSLoadBalancerBinary m;
    std::string stream = input;
    try {
        m.Read(stream);
    } catch (const qvt::EReadError&) {
        FuzzCheck(stream == input);
        return;
    } catch (const qvt::EConvertError&) {
        FuzzCheck(stream == input);
        return;
    }
    FuzzCheck(input.size() >= 10 + stream.size());
    FuzzCheck(input.compare(input.size() - stream.size(), stream.size(), stream) == 0);
    FuzzCheck(m.Streaming <= qvt::stmContinueAndLast);
}

void CheckReports(const std::string& input) {
    qvt::TqvtWSLoadBalancerClientConnection connection;
    connection.Read(input);
    qvt::TqvtWSLoadBalancerServerData data;
    data.Read(input);
    qvt::TqvtWSLoadBalancerServerBinding binding;
    try {
        binding.Read(input);
    } catch (const qvt::EConvertError&) {
    }
}

std::vector<std::string> Fields(const std::string& input, std::size_t count) {
    std::vector<std::string> fields(count);
    std::size_t at = 0;
    for (std::size_t i = 0; i < count && at <= input.size(); ++i) {
        const std::size_t cut = input.find('\0', at);
        fields[i] = input.substr(at, cut == std::string::npos ? std::string::npos : cut - at);
        if (cut == std::string::npos) break;
        at = cut + 1;
    }
    return fields;
}

void CheckRoundTrip(const std::string& input) {
    const auto f = Fields(input, 6);
    for (const auto& field : f)
        if (!qvt::IsValidUTF8(field)) return;

    qvt::TqvtWSLoadBalancerMessage out;
    out.Guid = f[0];
    out.Channel = f[1];
    out.Protocol = f[2];
    out.Include = f[3];
    out.Exclude = f[4];
    out.Text = f[5];
    std::string wire;
    try {
        wire = out.Write();
    } catch (const qvt::TqvtWSException&) {
        return;  // a header longer than three digits can announce
    }
    qvt::TqvtWSLoadBalancerMessage in;
    in.Read(wire);
    FuzzCheck(in.Guid == out.Guid && in.Channel == out.Channel && in.Protocol == out.Protocol &&
              in.Include == out.Include && in.Exclude == out.Exclude && in.Text == out.Text);

    qvt::TqvtWSLoadBalancerBinary binaryOut;
    binaryOut.Guid = f[0];
    binaryOut.Channel = f[1];
    binaryOut.Protocol = f[2];
    binaryOut.Include = f[3];
    binaryOut.Exclude = f[4];
    binaryOut.Size = static_cast<std::int32_t>(f[5].size());
    binaryOut.Streaming = static_cast<qvt::TwsStreaming>(f[5].size() % 5);
    std::string stream = f[5];
    binaryOut.Write(stream);
    qvt::TqvtWSLoadBalancerBinary binaryIn;
    binaryIn.Read(stream);
    FuzzCheck(stream == f[5]);
    FuzzCheck(binaryIn.Guid == binaryOut.Guid);
    // Only a broadcast carries its audience; a message for one GUID does not.
    if (binaryOut.Guid.empty()) {
        FuzzCheck(binaryIn.Channel == binaryOut.Channel &&
                  binaryIn.Protocol == binaryOut.Protocol &&
                  binaryIn.Include == binaryOut.Include && binaryIn.Exclude == binaryOut.Exclude &&
                  binaryIn.Size == binaryOut.Size && binaryIn.Streaming == binaryOut.Streaming);
    }

    qvt::TqvtWSLoadBalancerClientConnection connectionOut{!f[5].empty(), f[1], f[2], f[0], f[3]};
    qvt::TqvtWSLoadBalancerClientConnection connectionIn;
    connectionIn.Read(connectionOut.Write());
    FuzzCheck(connectionIn.Active == connectionOut.Active &&
              connectionIn.Channel == connectionOut.Channel &&
              connectionIn.IP == connectionOut.IP && connectionIn.Guid == connectionOut.Guid &&
              connectionIn.Protocol == connectionOut.Protocol);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    CheckTextRead(input);
    CheckBinaryRead(input);
    CheckReports(input);
    CheckRoundTrip(input);
    return 0;
}
