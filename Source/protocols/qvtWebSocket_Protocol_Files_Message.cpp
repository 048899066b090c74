/*
 * Keeps the open transfers and the messages waiting to be resent, and supplies the save folder as
 * a prefix for file names. Each record builds its header on first access and holds it until
 * destroyed, so a returned header reference lives as long as its record. Lookups by id scan from
 * the front, so of two records with equal ids the older one is found, refreshed or deleted.
 */
#include "protocols/qvtWebSocket_Protocol_Files_Message.h"

#include <algorithm>

namespace qvt {

TqvtWSMessageFile& TqvtWSFileStream::MessageFile() {
    if (!FMessageFile) FMessageFile = std::make_unique<TqvtWSMessageFile>();
    return *FMessageFile;
}

// AssignHeader overwrites the id as well, so the old one is copied out first and put back. A
// header created by this call keeps the id it was made with, since SetId on the record does not
// reach it.
void TqvtWSFileStream::SetMessageFile(const TqvtWSMessageFile& value) {
    TqvtWSMessageFile& own = MessageFile();
    // The record's header keeps its own transfer id.
    std::string fileId = own.FileId();
    own.AssignHeader(value);
    own.SetFileId(std::move(fileId));
}

TqvtWSFileStreams::TItem TqvtWSFileStreams::Add(const std::string& aId) {
    auto record = std::make_shared<TqvtWSFileStream>();
    record->SetId(aId);
    FItems.push_back(record);
    return record;
}

TqvtWSFileStreams::TItem TqvtWSFileStreams::Item(const std::string& aId) const {
    auto found = std::find_if(FItems.begin(), FItems.end(),
                              [&aId](const TItem& record) { return record->Id() == aId; });
    return found != FItems.end() ? *found : nullptr;
}

TqvtWSFileStreams::TItem TqvtWSFileStreams::GetById(const std::string& aId) {
    TItem record = Item(aId);
    if (!record) record = Add(aId);
    record->SetLast(std::chrono::system_clock::now());
    return record;
}

void TqvtWSFileStreams::Delete(const std::string& aId) {
    auto found = std::find_if(FItems.begin(), FItems.end(),
                              [&aId](const TItem& record) { return record->Id() == aId; });
    if (found != FItems.end()) FItems.erase(found);
}

TqvtWSFileStreams::TItem TqvtWSFileStreams::Items(std::size_t index) const {
    return index < FItems.size() ? FItems[index] : nullptr;
}

TqvtWSMessageFile& TqvtWSFilesQoSItem::MessageFile() {
    if (!FMessageFile) FMessageFile = std::make_unique<TqvtWSMessageFile>();
    return *FMessageFile;
}

void TqvtWSFilesQoSItem::SetMessageFile(const TqvtWSMessageFile& value) {
    MessageFile().AssignHeader(value);
}

TqvtWSFilesQoSList::TItem TqvtWSFilesQoSList::Add(TItem item) {
    if (item) FItems.push_back(item);
    return item;
}

TqvtWSFilesQoSList::TItem TqvtWSFilesQoSList::Items(std::size_t index) const {
    return index < FItems.size() ? FItems[index] : nullptr;
}

// Later items move down by one: after deleting index 1 of three, the third is at 1, so a forward
// loop must not advance then.
void TqvtWSFilesQoSList::Delete(std::size_t index) {
    if (index < FItems.size()) FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index));
}

std::string TqvtWSFiles_Options::SaveDirectory() const {
    std::string directory = FSaveDirectory.Get();
    // Added on reading, so "in" and "in/" both give "in/". Empty stays empty, since a lone slash
    // would mean the root folder.
    if (!directory.empty() && directory.back() != '/') directory += '/';
    return directory;
}

void TqvtWSFiles_Options::SetSaveDirectory(std::string value) {
    FSaveDirectory.Set(std::move(value));
}

}  // namespace qvt
