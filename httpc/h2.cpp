#include "httpc/h2.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <nghttp2/nghttp2.h>

#include "httpc/url.hpp"

namespace httpc {
namespace {

nghttp2_nv field(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

H2Stream* streamOf(nghttp2_session* s, std::int32_t id) {
  return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(s, id));
}

}  // namespace

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = char(ch | 0x20);
  }
  return out;
}

bool ownField(std::string_view lowerName) {
  return lowerName == "host" || lowerName == "connection" || lowerName == "keep-alive" ||
         lowerName == "proxy-connection" || lowerName == "transfer-encoding" || lowerName == "upgrade" ||
         lowerName == "content-length";
}

// The nghttp2 callbacks: user data is the session, stream user data the hop
// (null once the session forgot it).
struct H2Callbacks {
  static int onBeginHeaders(nghttp2_session* s, const nghttp2_frame* frame, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* st = streamOf(s, frame->hd.stream_id);
    if (!st || st->headersDone) return 0;
    // A new header block: an interim 1xx one may come first.
    st->anyResponse = true;
    st->status = 0;
    st->location.clear();
    st->contentEncoding.clear();
    st->haveEncoding = false;
    st->contentLength = -1;
    return 0;
  }

  static int onHeader(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* st = streamOf(s, frame->hd.stream_id);
    if (!st || st->headersDone) return 0;  // trailers
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int status = 0;
      std::from_chars(v.data(), v.data() + v.size(), status);
      st->status = status;
    } else if (n == "location") {
      if (st->location.empty()) st->location.assign(v);
    } else if (n == "content-encoding") {
      if (!st->haveEncoding) st->contentEncoding.assign(v);
      st->haveEncoding = true;
    } else if (n == "content-length") {
      long long len = 0;
      const auto r = std::from_chars(v.data(), v.data() + v.size(), len);
      if (r.ec == std::errc() && r.ptr == v.data() + v.size() && len >= 0) st->contentLength = len;
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) self->settingsSeen_ = true;
        return 0;
      case NGHTTP2_GOAWAY:
        // RFC 9113 6.8: no new stream on it; those above last-stream-id are
        // closed by nghttp2 as refused and go again elsewhere.
        self->goaway_ = true;
        if (frame->goaway.error_code != NGHTTP2_NO_ERROR) {
          self->failed_ = true;
        } else {
          self->learnRetirement(frame->goaway.last_stream_id);
        }
        return 0;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        break;
      default:
        return 0;
    }
    H2Stream* st = streamOf(s, frame->hd.stream_id);
    if (!st) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !st->headersDone && st->status >= 200) {
      st->headersDone = true;
      self->owner_.answered();
      HopHead h;
      h.status = st->status;
      h.location = st->location;
      h.contentEncoding = st->contentEncoding;
      h.haveEncoding = st->haveEncoding;
      h.contentLength = st->contentLength;
      if (!st->sink->head(h)) {
        // The body is not wanted: the hop ends here.
        if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) self->cancel(*st);
        self->ended(*st, HopEnd::done);
        return 0;
      }
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && st->headersDone) self->ended(*st, HopEnd::done);
    return 0;
  }

  // A GOAWAY of our own (nghttp2 answers a connection error with one): the
  // session is dead, whatever the streams on it still wait for.
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_GOAWAY) return 0;
    auto* self = static_cast<H2Session*>(user);
    self->goaway_ = true;
    if (frame->goaway.error_code != NGHTTP2_NO_ERROR) self->failed_ = true;
    return 0;
  }

  static int onDataChunk(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                         std::size_t len, void* user) {
    H2Stream* st = streamOf(s, id);
    if (!st || !st->headersDone) return 0;
    if (!st->sink->body(std::string_view(reinterpret_cast<const char*>(data), len))) {
      auto* self = static_cast<H2Session*>(user);
      self->cancel(*st);
      self->ended(*st, HopEnd::stopped);
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session* s, std::int32_t id, std::uint32_t code, void* user) {
    H2Stream* st = streamOf(s, id);
    if (!st) return 0;
    auto* self = static_cast<H2Session*>(user);
    if (code == NGHTTP2_NO_ERROR && st->headersDone) {
      self->ended(*st, HopEnd::done);
      return 0;
    }
    // Refused, or cut off by the server's GOAWAY (nghttp2 closes those
    // streams with REFUSED_STREAM): the server did not process it.
    st->retryable = code == NGHTTP2_REFUSED_STREAM && !st->headersDone;
    st->cause = code == NGHTTP2_NO_ERROR ? std::string("http2: stream closed before the reply headers")
                                         : std::string("http2: stream error: ") + nghttp2_http2_strerror(code);
    self->ended(*st, HopEnd::failed);
    return 0;
  }

  static ssize_t onDataRead(nghttp2_session* s, std::int32_t id, std::uint8_t* buf, std::size_t len,
                            std::uint32_t* flags, nghttp2_data_source*, void*) {
    H2Stream* st = streamOf(s, id);
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // given up: reset it
    const std::string& body = *st->req->body;
    const std::size_t n = std::min(len, body.size() - st->sent);
    std::memcpy(buf, body.data() + st->sent, n);
    st->sent += n;
    if (st->sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(n);
  }
};

// The request fields of the last header set, names lower-cased, and the
// field array handed to nghttp2 (which copies the fields at submit).
struct H2Context::Fields {
  std::shared_ptr<const HeaderSet> key;
  std::vector<std::pair<std::string, std::string>> fields;
  bool haveUserAgent = false;
  std::vector<nghttp2_nv> nva;

  void build(const HopRequest& req) {
    if (req.headers == key) return;
    fields.clear();
    haveUserAgent = false;
    for (const auto& [name, value] : req.headers->fields) {
      std::string l = lowerCase(name);
      if (ownField(l)) continue;
      haveUserAgent = haveUserAgent || l == "user-agent";
      fields.emplace_back(std::move(l), value);
    }
    key = req.headers;
  }
};

H2Context::H2Context() : fields_(std::make_unique<Fields>()) {
  nghttp2_session_callbacks_new(&callbacks_);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks_, &H2Callbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks_, &H2Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks_, &H2Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks_, &H2Callbacks::onFrameSend);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks_, &H2Callbacks::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks_, &H2Callbacks::onStreamClose);
  nghttp2_option_new(&options_);
  nghttp2_option_set_peer_max_concurrent_streams(options_, kAssumedStreams);
}

H2Context::~H2Context() {
  nghttp2_option_del(options_);
  nghttp2_session_callbacks_del(callbacks_);
}

H2Session::H2Session(H2Context& ctx, H2Owner& owner, H2Retirement& retirement)
    : ctx_(ctx), owner_(owner), retirement_(retirement) {}

// The owner has taken its hops off first (takeStreams).
H2Session::~H2Session() {
  if (session_) nghttp2_session_del(session_);
}

Error H2Session::start() {
  if (!ctx_.callbacks_ || !ctx_.options_ || nghttp2_session_client_new2(&session_, ctx_.callbacks_, this, ctx_.options_) != 0) {
    session_ = nullptr;
    return Error{base::ErrKind::io, "http2: out of memory"};
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  return {};
}

Error H2Session::receive(std::string_view wire) {
  if (wire.empty()) return {};
  inRecv_ = true;
  const ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size());
  inRecv_ = false;
  if (rv < 0) return Error{base::ErrKind::decode, std::string("http2: ") + nghttp2_strerror(int(rv))};
  return {};
}

Error H2Session::take(std::string& out, std::size_t max) {
  while (out.size() < max) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return Error{base::ErrKind::io, std::string("http2: ") + nghttp2_strerror(int(n))};
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), std::size_t(n));
  }
  return {};
}

Error H2Session::send(std::string& out, std::size_t max) {
  if (heldError_) return heldError_;
  if (!held_.empty()) {
    if (out.empty()) {
      out.swap(held_);
    } else {
      out.append(held_);
    }
    held_.clear();
  }
  return take(out, max);
}

void H2Session::trim() {
  if (held_.empty()) held_.shrink_to_fit();
}

H2Session::Submit H2Session::submit(H2Stream& st, std::string_view authority) {
  const HopRequest& req = *st.req;
  H2Context::Fields& f = *ctx_.fields_;
  f.build(req);
  const std::string& target = *req.target;
  const std::size_t pathAt = target.find('/', target.find("://") + 3);
  const std::string_view path =
      pathAt == std::string::npos ? std::string_view("/") : std::string_view(target).substr(pathAt);

  char length[24];
  std::string auth;
  std::vector<nghttp2_nv>& nva = f.nva;
  nva.clear();
  nva.push_back(field(":method", req.post ? "POST" : "GET"));
  nva.push_back(field(":scheme", "https"));
  nva.push_back(field(":authority", authority));
  nva.push_back(field(":path", path));
  for (const auto& [name, value] : f.fields) nva.push_back(field(name, value));
  if (!f.haveUserAgent) nva.push_back(field("user-agent", kUserAgent));
  if (req.post) {
    const auto r = std::to_chars(length, length + sizeof length, req.body->size());
    nva.push_back(field("content-length", std::string_view(length, std::size_t(r.ptr - length))));
  }
  if (req.basicAuth) {
    auth = basicCredentials(*req.url);
    nva.push_back(field("authorization", auth));
  }
  nghttp2_data_provider body{};
  body.read_callback = &H2Callbacks::onDataRead;
  st.sent = 0;
  const std::int32_t id =
      nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), req.post ? &body : nullptr, &st);
  if (id < 0) {
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
      goaway_ = true;
      return Submit::noIds;
    }
    st.cause = std::string("http2: ") + nghttp2_strerror(id);
    return Submit::failed;
  }
  ++started_;
  st.on = this;
  st.id = id;
  st.slot = streams_.size();
  streams_.push_back(&st);
  // Its HEADERS and then its DATA, before anything submitted after it
  // (nghttp2 would put the next stream's HEADERS ahead of this DATA). What
  // nghttp2 queued before (SETTINGS ACK, WINDOW_UPDATE, RST_STREAM) comes
  // first, so the order of every frame stays nghttp2's own otherwise. Not
  // from inside receive(), where nghttp2 cannot send: the engine submits
  // after it.
  if (!inRecv_ && !heldError_) heldError_ = take(held_, SIZE_MAX);
  return Submit::sent;
}

void H2Session::forget(H2Stream& st) {
  if (st.on != this) return;
  st.on = nullptr;
  nghttp2_session_set_stream_user_data(session_, st.id, nullptr);
  H2Stream* last = streams_.back();
  streams_[st.slot] = last;
  last->slot = st.slot;
  streams_.pop_back();
}

void H2Session::cancel(H2Stream& st) {
  if (st.on != this) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
  forget(st);
}

std::vector<H2Stream*> H2Session::takeStreams() {
  std::vector<H2Stream*> out;
  out.swap(streams_);
  for (H2Stream* st : out) {
    st->on = nullptr;
    nghttp2_session_set_stream_user_data(session_, st->id, nullptr);
  }
  return out;
}

std::string H2Session::goodbye() {
  std::string wire;
  if (!session_ || inRecv_) return wire;
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  const std::uint8_t* data = nullptr;
  const ssize_t n = nghttp2_session_mem_send(session_, &data);
  if (n > 0) wire.assign(reinterpret_cast<const char*>(data), std::size_t(n));
  return wire;
}

void H2Session::ended(H2Stream& st, HopEnd end) {
  forget(st);
  owner_.ended(st, end);
}

std::uint32_t H2Session::limit() const {
  return std::min(nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), kMaxStreams);
}

std::uint32_t H2Session::room() const {
  if (goaway_ || !settingsSeen_ || held_.size() >= kMaxFramesHeld) return 0;
  const std::uint32_t l = limit();
  std::uint32_t n = streams_.size() < l ? l - std::uint32_t(streams_.size()) : 0;
  if (const std::uint32_t budget = retirement_.after) {
    n = std::min(n, started_ < budget ? budget - started_ : 0);
  }
  return n;
}

H2Session::End H2Session::end() const {
  if (failed_) return End::failed;
  if (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_)) return End::open;
  return goaway_ ? End::goingAway : End::failed;
}

bool H2Session::outlivedRetirement() const {
  return retirement_.after && started_ >= retirement_.after && streams_.empty() && !goaway_;
}

// RFC 9113 6.8: a GOAWAY without error whose last-stream-id lies below
// streams of ours means the server retires connections after that many
// streams (client streams are the odd ids from 1: last-stream-id L covers
// (L + 1) / 2 of them). A GOAWAY that refuses nothing teaches nothing, and
// one alone is not believed: a server shutting down refuses streams too, at
// whatever number each connection happened to reach. Two connections that
// the server retired at the same number show a limit.
void H2Session::learnRetirement(std::int32_t lastStreamId) {
  const bool refused =
      std::any_of(streams_.begin(), streams_.end(), [&](const H2Stream* st) { return st->id > lastStreamId; });
  if (!refused || lastStreamId <= 0) return;
  const std::uint32_t n = std::uint32_t(lastStreamId + 1) / 2;
  if (n == retirement_.seen) retirement_.after = n;
  retirement_.seen = n;
}

}  // namespace httpc
