// The client side of one HTTP/2 connection (RFC 9113) over nghttp2, with no
// socket: the connection layer of the engine (engine_h2.cpp) hands in the
// bytes that arrived (receive) and sends what the session has ready
// (send); the session turns frames into the ends of the hops on it. It
// keeps the streams of the connection, learns the server's limits
// (SETTINGS_MAX_CONCURRENT_STREAMS, the number of streams after which the
// server retires connections) and says when the session is over. What to
// do about a connection that ended (fail its hops, open another) is the
// engine's.
//
// The order of the frames on the wire is the session's: each request goes
// out whole, its HEADERS followed by its DATA up to END_STREAM, before the
// next request's HEADERS, as far as the flow-control windows let the DATA
// go (RFC 9113 5.2). nghttp2 alone would send every new stream's HEADERS
// ahead of any DATA, and a server that takes one incomplete request at a
// time (Knot Resolver) refuses every stream opened while another request
// is incomplete. So submit() takes the request's frames from nghttp2 at
// once, into frames held in order for send(); several whole requests may
// still share one write.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "httpc/transport.hpp"

struct nghttp2_session;
struct nghttp2_session_callbacks;
struct nghttp2_option;

namespace httpc {

using base::Error;

// One User-Agent token for both protocols.
inline constexpr char kUserAgent[] = "brelvane-agent/1.0";
// Streams a connection is trusted with before the server's SETTINGS say
// otherwise (RFC 9113 5.1.2 recommends servers allow at least 100), and the
// most put on one connection whatever the server allows.
inline constexpr std::uint32_t kAssumedStreams = 100;
inline constexpr std::uint32_t kMaxStreams = 1000;
// Bytes of whole frames a session holds for a socket that does not take
// them: past this it takes no new stream until send() has taken them (a
// server that stops reading makes its hops wait elsewhere, not memory grow).
// Room for one whole request with the largest DNS message in all cases.
inline constexpr std::size_t kMaxFramesHeld = 256 * 1024;

std::string lowerCase(std::string_view s);
// Fields the client writes itself, or that have no place in HTTP/2 (RFC
// 9113 8.2.2); the HTTP/1.1 writer leaves them out of the caller's too.
bool ownField(std::string_view lowerName);

class H2Session;

// One hop as the session sees it: the request, where its reply goes, and
// what has come of the reply so far. The engine's hop extends it (its
// HTTP/1.1 path fills the same reply fields).
struct H2Stream {
  const HopRequest* req = nullptr;
  HopSink* sink = nullptr;
  H2Session* on = nullptr;  // the session carrying it, until it ends
  std::size_t slot = 0;     // its index in the session's streams
  std::int32_t id = -1;
  std::size_t sent = 0;  // body bytes handed to nghttp2

  bool anyResponse = false;
  bool retryable = false;  // the server cannot have processed it
  bool headersDone = false;
  int status = 0;
  std::string location;
  std::string contentEncoding;
  bool haveEncoding = false;
  long long contentLength = -1;
  std::string cause;  // HopEnd::failed: why
};

// What the session tells the connection above it, from inside receive().
class H2Owner {
 public:
  virtual ~H2Owner() = default;
  // The hop ended (done, stopped or failed with st.cause); it is off the
  // session already.
  virtual void ended(H2Stream& st, HopEnd end) = 0;
  // A final header block arrived: the server answers.
  virtual void answered() = 0;
};

// A destination's servers may retire each connection after a number of
// streams that they announce nowhere (nginx's keepalive_requests). Shared by
// the connections of one destination.
struct H2Retirement {
  // The streams a connection may carry in all, learned from two GOAWAYs in
  // a row that refused streams at the same number (seen: the last one's);
  // 0: no such limit seen.
  std::uint32_t after = 0;
  std::uint32_t seen = 0;
};

// The nghttp2 callbacks and options, and the request fields of the last
// header set, for all the sessions of one engine.
class H2Context {
 public:
  H2Context();
  ~H2Context();
  H2Context(const H2Context&) = delete;
  H2Context& operator=(const H2Context&) = delete;

 private:
  friend class H2Session;
  struct Fields;
  nghttp2_session_callbacks* callbacks_ = nullptr;
  nghttp2_option* options_ = nullptr;
  std::unique_ptr<Fields> fields_;
};

class H2Session {
 public:
  enum class Submit { sent, noIds, failed };  // failed: st.cause says why
  enum class End { open, failed, goingAway };

  H2Session(H2Context& ctx, H2Owner& owner, H2Retirement& retirement);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // The nghttp2 session and our SETTINGS (RFC 9113 3.4: the first frame of
  // the client's preface).
  [[nodiscard]] Error start();
  // The server's bytes. An error is a connection error: the session is
  // dead and its streams have not ended.
  [[nodiscard]] Error receive(std::string_view wire);
  // Appends the frames ready to go, those held first, until `out` holds
  // `max` bytes or nothing more is ready.
  [[nodiscard]] Error send(std::string& out, std::size_t max);
  // Sends the hop as a new stream to `authority`: its frames are made now,
  // whole (see above), and held for send(). noIds: this connection's
  // stream numbers are used up (it takes no more), the hop is untouched.
  Submit submit(H2Stream& st, std::string_view authority);
  // Frames are held for send() (or send() has a failure to tell).
  bool holding() const { return !held_.empty() || bool(heldError_); }
  // Gives back the memory of the frames held, once none are.
  void trim();
  // The hop is given up: RST_STREAM (CANCEL) for the server, and the
  // session forgets it. Nothing reaches the owner.
  void cancel(H2Stream& st);
  // The session forgets the hop (no callback reaches it any more).
  void forget(H2Stream& st);
  // Takes every hop off the session, for the connection to end them.
  std::vector<H2Stream*> takeStreams();
  // A polite GOAWAY (no error) for a close, when nothing else is queued.
  std::string goodbye();

  // The streams the server lets a connection carry at once (0 before its
  // SETTINGS is not told apart from 0 allowed: see settingsSeen).
  std::uint32_t limit() const;
  // New streams it can take now: none before the server's SETTINGS, after
  // a GOAWAY either way, past the destination's retirement budget, or while
  // it holds kMaxFramesHeld bytes of frames.
  std::uint32_t room() const;
  // Whether the connection is over: a GOAWAY with an error either way, or
  // nghttp2 wants neither to read nor to write.
  End end() const;
  // It carried the whole retirement budget and the server did not retire
  // it: the number learned no longer holds.
  bool outlivedRetirement() const;

  bool settingsSeen() const { return settingsSeen_; }
  bool goingAway() const { return goaway_; }
  // A GOAWAY with an error went either way: the session is dead.
  bool failed() const { return failed_; }
  bool receiving() const { return inRecv_; }
  std::uint32_t started() const { return started_; }
  const std::vector<H2Stream*>& streams() const { return streams_; }
  // No new stream goes onto it (the server closed, its stream numbers are
  // used up).
  void stopNewStreams() { goaway_ = true; }

 private:
  friend struct H2Callbacks;
  void ended(H2Stream& st, HopEnd end);
  void learnRetirement(std::int32_t lastStreamId);
  // Moves what nghttp2 has ready behind the frames held.
  [[nodiscard]] Error take(std::string& out, std::size_t max);

  H2Context& ctx_;
  H2Owner& owner_;
  H2Retirement& retirement_;
  nghttp2_session* session_ = nullptr;
  bool settingsSeen_ = false;
  bool goaway_ = false;        // no new streams on it
  bool failed_ = false;        // a GOAWAY with an error, either way
  bool inRecv_ = false;        // inside nghttp2_session_mem_recv
  std::uint32_t started_ = 0;  // streams ever submitted on it
  std::vector<H2Stream*> streams_;
  std::string held_;  // whole frames, in wire order, not yet sent
  Error heldError_;   // nghttp2 failed while making them: send() says so
};

}  // namespace httpc
