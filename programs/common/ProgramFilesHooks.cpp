/*
 * Keeps one push record per thread, filled when a marking TProgramPush is made and reset when it
 * is destroyed. Between the two, building a fragment notes its header here, and the write that
 * follows takes it out again or marks the push as broken.
 */
#include "ProgramFilesHooks.h"

namespace qvt {

namespace {

// The push the calling thread runs, if any.
struct TPushState {
    bool Pushing = false;
    bool Broken = false;
    // Not owned: the message has to live until TakeFragment hands it out.
    TqvtWSMessageFile* Fragment = nullptr;
};
thread_local TPushState tPush;

}  // namespace

TProgramPush::TProgramPush(TwsQoS aQoS) : FActive(aQoS != qosLevel2) {
    if (FActive) tPush = TPushState{true, false, nullptr};
}

TProgramPush::~TProgramPush() {
    // Clears the whole record, so marking pushes must not be nested on one thread: the inner one
    // would end the outer one's marking.
    if (FActive) tPush = TPushState{};
}

bool TProgramPush::Broken() const {
    return FActive && tPush.Broken;
}

void TProgramPush::NoteFragment(TqvtWSMessageFile& aMessage) {
    if (tPush.Pushing) tPush.Fragment = &aMessage;
}

TqvtWSMessageFile* TProgramPush::TakeFragment() {
    TqvtWSMessageFile* fragment = tPush.Fragment;
    // Forgotten at once, so that a later write without a fragment of its own does not report this
    // one again.
    tPush.Fragment = nullptr;
    return fragment;
}

void TProgramPush::NoteBroken() {
    if (tPush.Pushing) tPush.Broken = true;
}

}  // namespace qvt
