// Texts of the event sender.
#pragma once

namespace kuv::alert {

inline constexpr char kAttemptingConnection[] = "[EventAPI]: Attempting to establish connection";
inline constexpr char kResolveError[] = "[ERROR]: Error on ResolveTCPAddr for address %s: %s";
inline constexpr char kDialError[] = "[ERROR]: Error on DialTCP for address %s: %s";
inline constexpr char kUnableToConnect[] = "Unable to establish connection to address: %s";
// A round of tries that failed, with how the last one failed.
inline constexpr char kRoundFailed[] = "Unable to establish connection to address: %s (%d tries, the last: %s)";
inline constexpr char kPeerClosed[] = "connection closed by the event listener";
inline constexpr char kEndedBeforeTaken[] = "the event listener ended the connection before it took an event";
inline constexpr char kConnectFailed[] =
    "[ERROR]: Failed to establish TCP Client connection with error: %s";
inline constexpr char kConnNil[] = "ERROR: conn is nil";
inline constexpr char kSerializeFailed[] = "ERROR: %s";
inline constexpr char kGenerateFailed[] = "[ERROR]: GenerateEvent failed with error: %s";
inline constexpr char kReconnected[] = "[EventAPI]: Re-connect succeeded";
inline constexpr char kQueueFull[] =
    "[ERROR]: Event queue full (%d bytes): dropping the oldest events until the event listener takes events again";
inline constexpr char kDroppedWhileAway[] = "[EventAPI]: Event listener back: %d events were dropped meanwhile";
// A frame that two connections ended on while the listener read it (the
// second attempt to send it failed).
inline constexpr char kFrameDropped[] =
    "[ERROR]: Second attempt to send event failed. Exiting: the event listener at %s ended two connections while "
    "reading this event of %d bytes; it is dropped and the events behind it go on";
inline constexpr char kOffSocketTable[] =
    "[EventAPI]: The event listener at %s is not in this host's socket table (it runs in another network "
    "namespace): an event counts as taken once its kernel acknowledges it, so what it has not read when it stops "
    "is lost uncounted";
// A listener reached through a relay on this host, with what shows the
// relay (kRelayNotListening or kRelayOnward).
inline constexpr char kThroughRelay[] =
    "[EventAPI]: The event listener at %s is reached through a relay on this host (%s): an event counts as taken "
    "once the relay has read it, so what the relay and the listener hold unread when the listener stops is lost "
    "uncounted";
inline constexpr char kRelayNotListening[] = "its end is held by process %d (%s), which does not listen on port %d";
inline constexpr char kRelayOnward[] = "process %d (%s), which holds its end, is itself connected to %s";
inline constexpr char kListenerStalled[] =
    "[EventAPI]: The event listener at %s has read nothing for %d ms: its connection is kept and events wait for it";

}  // namespace kuv::alert
