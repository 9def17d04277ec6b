// The message library relies on protobuf's run-time checks, which NDEBUG
// silently turns off; refuse to build it that way.
#ifdef NDEBUG
#error "libkuvmsg must be compiled without NDEBUG"
#endif
