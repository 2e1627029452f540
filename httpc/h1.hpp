// HTTP/1.1 response framing (RFC 9112), with no socket: the connection
// layer feeds the bytes that arrive, the parser hands the final header
// block and the body to a sink and says where the message ends. Interim
// 1xx blocks are skipped. Every length a server announces is checked
// before it is believed; nothing is buffered beyond one header block or one
// chunk-size line, each under a named bound. Also the texts that the client
// logs about what a server sent on an idle connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace httpc {

// The final header block of a response, as far as the exchange needs it.
struct H1Head {
  int status = 0;
  std::string_view location;         // the first Location field, trimmed
  std::string_view contentEncoding;  // the first Content-Encoding field
  bool haveEncoding = false;
  long long contentLength = -1;  // -1: not given (or the body is chunked)
};

class H1Sink {
 public:
  virtual ~H1Sink() = default;
  // false: the caller wants nothing more of this response (feed returns
  // H1Step::stopped).
  virtual bool onHead(const H1Head& h) = 0;
  virtual bool onBody(std::string_view bytes) = 0;
};

enum class H1Step {
  more,     // every byte was used; the message goes on
  done,     // the message ended; the bytes after it are left in `in`
  stopped,  // the sink returned false
  failed,   // error() says why; the connection cannot be used again
};

class H1ResponseParser {
 public:
  // One header block (status line and fields, or the trailers) at most.
  static constexpr std::size_t kMaxHeadBytes = 64 * 1024;
  // A chunk-size line with its extensions.
  static constexpr std::size_t kMaxChunkLine = 4096;
  // Interim 1xx blocks before the final one.
  static constexpr int kMaxInterim = 16;
  // No body, chunk or Content-Length is believed above this.
  static constexpr long long kMaxLength = 1LL << 60;

  // Consumes what it can of `in`; `in` is advanced past what was used.
  H1Step feed(std::string_view& in, H1Sink& sink);
  // The server closed the connection: the end of a body read to the close,
  // else a failure.
  H1Step eof(H1Sink& sink);

  const std::string& error() const { return error_; }
  // After done: the connection may carry the next request.
  bool keepAlive() const { return !close_; }
  // The final header block was handed to the sink.
  bool headSeen() const { return headSeen_; }

 private:
  enum class State { statusLine, fields, body, chunkSize, chunkData, chunkEnd, trailers, toClose, done, failed };

  H1Step fail(std::string text);
  H1Step line(std::string_view l, H1Sink& sink);
  H1Step statusLine(std::string_view l);
  H1Step field(std::string_view l);
  H1Step endOfHead(H1Sink& sink);
  H1Step chunkSize(std::string_view l);

  State state_ = State::statusLine;
  std::string line_;           // a line not yet whole
  std::size_t headBytes_ = 0;  // of the current block
  int interim_ = 0;
  int status_ = 0;
  bool http10_ = false;
  bool close_ = false;
  bool chunked_ = false;
  bool haveTransferEncoding_ = false;
  long long contentLength_ = -1;
  long long left_ = 0;  // body or chunk bytes still to come
  std::string location_;
  bool haveLocation_ = false;
  std::string contentEncoding_;
  bool haveEncoding_ = false;
  bool headSeen_ = false;
  std::string error_;
};

// RFC 9112 4: "HTTP/1." one more character, then " 408": a server that
// says it timed out the idle connection.
bool isTimeoutStatusLine(std::string_view s) noexcept;

// The log line for bytes a server sent on an idle connection, quoted as
// logging::quote does; the value of any Authorization field in them is
// shown as "***", and so is every secret the logger masks, also one that
// the bytes end inside of (logging::maskCut).
std::string unsolicitedLine(std::string_view bytes);

}  // namespace httpc
