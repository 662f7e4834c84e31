// SPDX-License-Identifier: Apache-2.0
#pragma once
// Why a job failed or stopped. A record keeps its cause in the C locale's words, so that a history
// reads the same on every machine; a reader of the history is told it again in the reader's
// language, from the texts Tarvel makes its causes of.

#include "formats/Catalogue.h"

#include <string>
#include <string_view>

// A failure's message and why: "error writing: the splicer is gone: ...".
inline constexpr char kCauseAndWhy[] = N_("%s: %s");
// What a libusb result that the user can act on means.
inline constexpr char kPermissionDenied[] = N_("permission denied: %s");
inline constexpr char kBusy[] = N_("busy: %s");
inline constexpr char kSplicerGone[] = N_("the splicer is gone: it was unplugged or switched off");
// A transfer that moved too few bytes, or whose every attempt failed.
inline constexpr char kSentShortInBlock[] = N_("the splicer sent %d of %d bytes in block %llu");
inline constexpr char kTookShortOfHeader[] = N_("the splicer took %d of %d bytes of the header");
inline constexpr char kTookShortOfEndBlock[] = N_("the splicer took %d of %d bytes of the end block");
inline constexpr char kTookShortOfBlock[] = N_("the splicer took %d of %d bytes of block %llu");
inline constexpr char kEveryAttemptFailed[] = N_("every attempt failed (%s)");
// A job that a stop signal ended ("stopped by SIGINT"), also while it waited for its splicer.
inline constexpr char kStoppedBy[] = N_("stopped by %s");
inline constexpr char kStoppedWaiting[] = N_("%s while waiting for a splicer");
// A job the window stopped, or that its closing ended.
inline constexpr char kStoppedInWindow[] = N_("stopped in the window");
inline constexpr char kStoppedOnBus[] = N_("stopped by Stop on D-Bus");
inline constexpr char kWindowClosed[] = N_("the window was closed");
inline constexpr char kFrameNotChosen[] = N_("no file was chosen: the frame was not saved");
// How an update --all child ended when it did not end well.
inline constexpr char kEndedBySignal[] = N_("ended by signal %d (%s)");
inline constexpr char kExitStatus[] = N_("exit status %d");

// A failure's cause: `message` without the blanks at its end, and why.
std::string FailureCause(const char* message, const std::string& why);

// A record's cause in the reader's language where Tarvel knows the texts it is made of (its own
// and the system's error and signal descriptions); as it is kept otherwise.
std::string CauseText(std::string_view kept);
