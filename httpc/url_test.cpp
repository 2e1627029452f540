/*
 * Checks the URL parser, the decoded credentials, the masked display form, the reference resolver
 * and the redirect decision, mostly from tables. Each table has a row struct, a PrintTo for
 * failure output, an empty fixture class, one TEST_P body and an instantiation that turns the row
 * names into test names. Cases that need several steps or several calls on one input are plain
 * TESTs. A Result is tested before its value or its error is read wherever the body keeps it in a
 * variable. No test leaves state behind for another, so they can run in any order or alone.
 */
#include "httpc/url.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "httpc/client.hpp"

namespace httpc {
namespace {

// ---- parsing -----------------------------------------------------------

struct ParseRow {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores, or GoogleTest rejects it.
  const char* name;
  const char* in;
  const char* err;  // a part of the error text; nullptr when it parses
  // This and the next two are compared only when the row parses. A failing row fills them with ""
  // and the body returns before reading them.
  const char* scheme;
  const char* host;
  const char* port;
  const char* wire;  // what the request is written from
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the row
// type. Without it a failure would show the struct as raw bytes.
void PrintTo(const ParseRow& r, std::ostream* os) { *os << r.name; }

class Parse : public testing::TestWithParam<ParseRow> {};

// One body serves both outcomes, and the row's err field picks the branch.
TEST_P(Parse, Url) {
  const ParseRow& r = GetParam();
  Result<Url> u = parseUrl(r.in);
  if (r.err) {
    // An ASSERT, because the checks below read the error, which has a meaning only when the parse
    // failed.
    ASSERT_FALSE(u) << r.in;
    EXPECT_EQ(u.err.kind, base::ErrKind::request);
    // A substring is enough, so the wording around it may change. Rows that include the quotes pin
    // the exact piece reported: for "to%4" it must be "%4" and end there, although the escape is
    // one digit short.
    EXPECT_NE(u.err.text.find(r.err), std::string::npos) << u.err.text;
    return;
  }
  // Must stop the test on failure, since the lines below dereference the value.
  ASSERT_TRUE(u) << u.err.text;
  EXPECT_EQ(u.value->scheme, r.scheme);
  EXPECT_EQ(u.value->host, r.host);
  EXPECT_EQ(u.value->port, r.port);
  if (r.wire) {
    EXPECT_EQ(u.value->wireText(), r.wire);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Parse,
    testing::Values(
        ParseRow{"https_plain", "https://dns.example/dns-query/tok", nullptr, "https", "dns.example", "",
                 "https://dns.example/dns-query/tok"},
        ParseRow{"scheme_case_folded", "HTTPS://Dns.Example/x", nullptr, "https", "Dns.Example", "",
                 "https://Dns.Example/x"},
        ParseRow{"http_port", "http://127.0.0.1:8053/dns-query/t", nullptr, "http", "127.0.0.1", "8053",
                 "http://127.0.0.1:8053/dns-query/t"},
        ParseRow{"empty_path_gets_slash", "http://h", nullptr, "http", "h", "", "http://h/"},
        ParseRow{"ipv6_literal", "https://[::1]:8443/q", nullptr, "https", "[::1]", "8443", "https://[::1]:8443/q"},
        ParseRow{"ipv6_zone", "http://[fe80::1%25eth0]/", nullptr, "http", "[fe80::1%25eth0]", "",
                 "http://[fe80::1%25eth0]/"},
        ParseRow{"ipv6_bad", "http://[::g]/", "invalid IPv6", "", "", "", nullptr},
        ParseRow{"ipv6_unclosed", "http://[::1/x", "missing ']'", "", "", "", nullptr},
        ParseRow{"port_not_digits", "http://h:8o/x", "invalid port", "", "", "", nullptr},
        ParseRow{"port_too_big", "http://h:65536/x", "invalid port", "", "", "", nullptr},
        ParseRow{"port_empty", "http://h:/x", nullptr, "http", "h", "", "http://h/x"},
        ParseRow{"space_in_host", "http://a b/x", "invalid character \" \" in host", "", "", "", nullptr},
        ParseRow{"escaped_slash_in_host", "http://a%2Fb/x", "invalid URL escape \"%2F\"", "", "", "", nullptr},
        ParseRow{"userinfo_not_in_target", "https://us%40er:p%3Ass@h/x", nullptr, "https", "h", "",
                 "https://h/x"},
        ParseRow{"last_at_splits_userinfo", "http://a@b@h/x", nullptr, "http", "h", "", "http://h/x"},
        ParseRow{"good_escape", "http://h/to%4Bk", nullptr, "http", "h", "", "http://h/to%4Bk"},
        ParseRow{"bad_escape_path", "http://h/dns-query/to%zzk", "invalid URL escape \"%zz\"", "", "", "",
                 nullptr},
        ParseRow{"short_escape_end", "http://h/dns-query/to%4", "invalid URL escape \"%4\"", "", "", "", nullptr},
        ParseRow{"bad_escape_query", "http://h/x?a=%g1", "invalid URL escape", "", "", "", nullptr},
        ParseRow{"bad_escape_fragment", "http://h/x#%", "invalid URL escape \"%\"", "", "", "", nullptr},
        ParseRow{"control_char", "http://h/a\nb", "invalid control character", "", "", "", nullptr},
        ParseRow{"fragment_cut", "http://h/tok#frag", nullptr, "http", "h", "", "http://h/tok"},
        ParseRow{"query_kept", "http://h/dns-query/a?b=c/d?e", nullptr, "http", "h", "",
                 "http://h/dns-query/a?b=c/d?e"},
        ParseRow{"raw_bytes_escaped", "http://h/a b\"<>^`{|}\xc3\xa7", nullptr, "http", "h", "",
                 "http://h/a%20b%22%3C%3E%5E%60%7B%7C%7D%C3%A7"},
        ParseRow{"dot_segments_as_is", "http://h/a/../../b", nullptr, "http", "h", "", "http://h/a/../../b"},
        ParseRow{"no_scheme", "dns.example/dns-query/t", nullptr, "", "", "", nullptr},
        ParseRow{"host_port_no_scheme", "localhost:8053/x", nullptr, "localhost", "", "", nullptr},
        ParseRow{"digit_first_no_scheme", "127.0.0.1:8053/x", nullptr, "", "", "", nullptr},
        ParseRow{"other_scheme", "ftp://h/x", nullptr, "ftp", "h", "", nullptr},
        ParseRow{"no_host", "http:///dns-query/t", nullptr, "http", "", "", nullptr}),
    [](const auto& i) { return std::string(i.param.name); });

// Follows the user information from the URL text to the header value. The "%3A" in
// "us%40er:p%3Ass" is part of the password and not the separator, so the name is "us@er" and the
// password "p:ss".
TEST(ParseUserinfo, DecodedCredentials) {
  struct Row {
    const char* in;
    const char* user;
    const char* password;
    const char* basic;  // RFC 7617; the last row is its own example
  };
  // The second row has no colon in the URL, yet the encoded text is "user:", since the Basic
  // scheme needs the colon even before an empty password.
  for (const Row& r : {Row{"http://us%40er:p%3Ass@h/", "us@er", "p:ss", "Basic dXNAZXI6cDpzcw=="},
                       Row{"http://user@h/", "user", "", "Basic dXNlcjo="},
                       Row{"http://:pw@h/", "", "pw", "Basic OnB3"},
                       Row{"http://Aladdin:open%20sesame@h/", "Aladdin", "open sesame",
                           "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="}}) {
    Result<Url> u = parseUrl(r.in);
    ASSERT_TRUE(u) << r.in;
    EXPECT_TRUE(u.value->hasUserinfo);
    EXPECT_EQ(u.value->user(), r.user) << r.in;
    EXPECT_EQ(u.value->password(), r.password) << r.in;
    EXPECT_EQ(basicCredentials(*u.value), r.basic) << r.in;
  }
}

// ---- display form ------------------------------------------------------

struct RedactRow {
  const char* name;
  // Raw text that need not be a valid URL, since the display form must also work for what the
  // parser refuses.
  const char* in;
  const char* want;
};

void PrintTo(const RedactRow& r, std::ostream* os) { *os << r.name; }

class Redact : public testing::TestWithParam<RedactRow> {};

TEST_P(Redact, Url) { EXPECT_EQ(redactURL(GetParam().in), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Rows, Redact,
    testing::Values(RedactRow{"password", "https://user:secret@h/dns-query/tok", "https://user:***@h/dns-query/tok"},
                    RedactRow{"escaped_colon_in_password", "https://u:p%3Ass@h/x", "https://u:***@h/x"},
                    RedactRow{"colon_in_password", "https://u:a:b@h/x", "https://u:***@h/x"},
                    RedactRow{"at_in_password", "http://u:a@b@h/x", "http://u:***@h/x"},
                    RedactRow{"empty_user", "http://:pw@h/", "http://:***@h/"},
                    RedactRow{"user_only", "http://user@h/x", "http://user@h/x"},
                    // A password with an unescaped "/", "?", "#" or "@": the
                    // authority RFC 3986 finds ends early, so everything up
                    // to the last "@" goes.
                    RedactRow{"slash_in_password", "https://user:hunter2/pass@host/dns-query/tok",
                              "https://***@host/dns-query/tok"},
                    RedactRow{"slash_in_password_no_path", "https://user:hunter2/pass@host", "https://***@host"},
                    RedactRow{"digits_then_slash", "https://user:12345/pass@host/x", "https://***@host/x"},
                    RedactRow{"query_mark_in_password", "https://u:a?b@h/x", "https://***@h/x"},
                    RedactRow{"hash_in_password", "https://u:a#b@h/x", "https://***@h/x"},
                    RedactRow{"slash_and_at_in_password", "https://u:a@b/c@h/x", "https://***@h/x"},
                    RedactRow{"slash_in_user", "https://us/er:pw@h/x", "https://***@h/x"},
                    RedactRow{"colon_and_at_in_path_masked_too", "http://h/a:b@c", "http://***@c"},
                    RedactRow{"at_in_path_only", "http://h/a@c", "http://h/a@c"},
                    RedactRow{"at_in_token_only", "https://h/dns-query/t@k", "https://h/dns-query/t@k"},
                    RedactRow{"no_scheme_authority", "//u:pw@h/x", "//u:***@h/x"},
                    RedactRow{"kept_as_given", "HTTP://u:pw@H/a%zz#f", "HTTP://u:***@H/a%zz#f"},
                    RedactRow{"no_authority", "dns.example/x", "dns.example/x"},
                    // Without "//" the parser sees a scheme or a path; a ":"
                    // before an "@" may still be a password typed there.
                    RedactRow{"no_slashes", "user:pw@host/x", "user:***@host/x"},
                    RedactRow{"one_slash", "http:/u:pw@h/x", "http:***@h/x"},
                    RedactRow{"no_slashes_no_colon_before_at", "h/a@c:1", "h/a@c:1"}),
    [](const auto& i) { return std::string(i.param.name); });

// The parser's own text may quote a piece of the password: it is masked
// with the URL.
TEST(RedactParseFailure, QuotedPiecesOfCredentialsGo) {
  // The authority ends at the first "/", which leaves "user:hunter2", so the parser takes the
  // start of the password for a port and quotes it in its error.
  Result<Url> bad = parseUrl("https://user:hunter2/pass@host/dns-query/tok");
  ASSERT_FALSE(bad);
  // Guards the next check: if the error did not contain the piece, finding it masked would prove
  // nothing.
  ASSERT_NE(bad.err.text.find("hunter2"), std::string::npos) << "the parser no longer quotes the port";
  // The whole quoted piece is replaced, including the colon the parser put before the port.
  EXPECT_EQ(redactParseFailure("https://user:hunter2/pass@host/dns-query/tok", bad.err.text),
            "parse \"https://***@host/dns-query/tok\": invalid port \"***\" after host");
  // The error text here is made up to test how quoted pieces are found. The escaped quote in the
  // first must not end it early, and the second has no closing quote, so it is masked up to the
  // end and closed.
  EXPECT_EQ(redactParseFailure("https://u:p@h/a b", "x \"q\\\"r\" y \"cut"), "parse \"https://u:***@h/a b\": x \"***\" y \"***\"");
  // The URL quoted, so that its bytes cannot break the line.
  EXPECT_EQ(redactParseFailure("http://h/\x01\xff", "invalid control character in URL"),
            "parse \"http://h/\\x01\\xff\": invalid control character in URL");
  // Without credentials the text stays whole.
  EXPECT_EQ(redactParseFailure("https://h:x/", "invalid port \":x\" after host"),
            "parse \"https://h:x/\": invalid port \":x\" after host");
}

// ---- reference resolution ---------------------------------------------

struct ResolveRow {
  const char* name;
  // May be empty, which yields the base itself with its query.
  const char* ref;
  const char* want;
};

void PrintTo(const ResolveRow& r, std::ostream* os) { *os << r.name; }

class Resolve : public testing::TestWithParam<ResolveRow> {};

// RFC 3986 5.4 with its base URI; fragments are dropped by this client, so
// the expected targets carry none.
TEST_P(Resolve, Rfc3986Examples) {
  // The base has the last segment "d;p" and the query "q". A relative path replaces what follows
  // the last "/", so "g" gives "/b/c/g", while "?y" keeps the path and replaces only the query.
  Result<Url> base = parseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  Result<Url> t = resolveReference(*base.value, GetParam().ref);
  ASSERT_TRUE(t) << t.err.text;
  EXPECT_EQ(t.value->text(), GetParam().want);
}

// For "../../../g" the merged path is "/b/c/../../../g": two steps up remove "c" and "b", the
// third finds nothing left to remove, and "/g" remains. "http:g" keeps its own scheme and is not
// read as relative, although the base has the same one. In "http:/a/..//h/x" the removal leaves
// "//h/x", which on its own would turn "h" into a host.
INSTANTIATE_TEST_SUITE_P(
    Rows, Resolve,
    testing::Values(
        // 5.4.1 normal examples
        ResolveRow{"scheme", "g:h", "g:h"}, ResolveRow{"g", "g", "http://a/b/c/g"},
        ResolveRow{"dot_g", "./g", "http://a/b/c/g"}, ResolveRow{"g_slash", "g/", "http://a/b/c/g/"},
        ResolveRow{"abs_path", "/g", "http://a/g"}, ResolveRow{"network_path", "//g", "http://g"},
        ResolveRow{"query", "?y", "http://a/b/c/d;p?y"}, ResolveRow{"g_query", "g?y", "http://a/b/c/g?y"},
        ResolveRow{"fragment", "#s", "http://a/b/c/d;p?q"}, ResolveRow{"g_fragment", "g#s", "http://a/b/c/g"},
        ResolveRow{"g_query_fragment", "g?y#s", "http://a/b/c/g?y"}, ResolveRow{"semicolon", ";x", "http://a/b/c/;x"},
        ResolveRow{"g_semicolon", "g;x", "http://a/b/c/g;x"},
        ResolveRow{"g_semicolon_all", "g;x?y#s", "http://a/b/c/g;x?y"}, ResolveRow{"empty", "", "http://a/b/c/d;p?q"},
        ResolveRow{"dot", ".", "http://a/b/c/"}, ResolveRow{"dot_slash", "./", "http://a/b/c/"},
        ResolveRow{"dotdot", "..", "http://a/b/"}, ResolveRow{"dotdot_slash", "../", "http://a/b/"},
        ResolveRow{"dotdot_g", "../g", "http://a/b/g"}, ResolveRow{"dotdot2", "../..", "http://a/"},
        ResolveRow{"dotdot2_slash", "../../", "http://a/"}, ResolveRow{"dotdot2_g", "../../g", "http://a/g"},
        // 5.4.2 abnormal examples
        ResolveRow{"above_root", "../../../g", "http://a/g"}, ResolveRow{"above_root2", "../../../../g", "http://a/g"},
        ResolveRow{"abs_dot", "/./g", "http://a/g"}, ResolveRow{"abs_dotdot", "/../g", "http://a/g"},
        ResolveRow{"g_dot", "g.", "http://a/b/c/g."}, ResolveRow{"dot_g_name", ".g", "http://a/b/c/.g"},
        ResolveRow{"g_dotdot", "g..", "http://a/b/c/g.."}, ResolveRow{"dotdot_g_name", "..g", "http://a/b/c/..g"},
        ResolveRow{"dot_dotdot", "./../g", "http://a/b/g"}, ResolveRow{"g_dot_end", "./g/.", "http://a/b/c/g/"},
        ResolveRow{"g_dot_h", "g/./h", "http://a/b/c/g/h"}, ResolveRow{"g_dotdot_h", "g/../h", "http://a/b/c/h"},
        ResolveRow{"g_semi_dot", "g;x=1/./y", "http://a/b/c/g;x=1/y"},
        ResolveRow{"g_semi_dotdot", "g;x=1/../y", "http://a/b/c/y"},
        ResolveRow{"query_dot", "g?y/./x", "http://a/b/c/g?y/./x"},
        ResolveRow{"query_dotdot", "g?y/../x", "http://a/b/c/g?y/../x"},
        ResolveRow{"fragment_dot", "g#s/./x", "http://a/b/c/g"}, ResolveRow{"strict_scheme", "http:g", "http:g"},
        // A path without authority that dot removal leaves starting with
        // "//" is written behind "/." so that it never reads back as one.
        ResolveRow{"no_authority_double_slash", "http:/.//p://1", "http:/.//p://1"},
        ResolveRow{"no_authority_double_slash_dotdot", "http:/a/..//h/x", "http:/.//h/x"}),
    [](const auto& i) { return std::string(i.param.name); });

// User information belongs to the authority. A reference without one inherits the base's whole
// authority, password and port included. A reference that names its own gets only what it wrote,
// so the password does not follow to another host.
TEST(ResolveUserinfo, KeptForRelativeDroppedForAuthority) {
  Result<Url> base = parseUrl("https://u:pw@h:8443/dns-query/t");
  ASSERT_TRUE(base);
  EXPECT_EQ(resolveReference(*base.value, "/next").value->text(), "https://u:pw@h:8443/next");
  EXPECT_EQ(resolveReference(*base.value, "//other/x").value->text(), "https://other/x");
  EXPECT_EQ(resolveReference(*base.value, "http://other/x").value->text(), "http://other/x");
}

// The base is valid, so each failure comes from the reference: an unclosed IPv6 bracket, a bad
// escape in a reference that is only a path, a port above 65535 and a space in the host.
TEST(ResolveErrors, BadReferencesFail) {
  Result<Url> base = parseUrl("http://h/x");
  ASSERT_TRUE(base);
  for (const char* ref : {"http://[::1", "/a%zz", "http://h:99999/", "http://a b/"}) {
    Result<Url> t = resolveReference(*base.value, ref);
    // An EXPECT, so that the remaining references are still tried. The message tells which one was
    // accepted.
    EXPECT_FALSE(t) << ref;
  }
}

TEST(RemoveDotSegments, Rfc3986Walkthrough) {
  // The "." removes nothing, then the two ".." take away "/c" and "/b", which leaves "/a" before
  // "/g".
  EXPECT_EQ(removeDotSegments("/a/b/c/./../../g"), "/a/g");  // 5.2.4 example
  // A path without a leading "/" does not gain one: ".." takes away "/content=5" and "/6" follows
  // "mid".
  EXPECT_EQ(removeDotSegments("mid/content=5/../6"), "mid/6");
  // Going above the root still leaves "/", not an empty path.
  EXPECT_EQ(removeDotSegments("/.."), "/");
}

// ---- redirect decisions -----------------------------------------------

struct RedirectRow {
  const char* name;
  int status;
  // The empty string is the case of a reply that names no target.
  const char* location;
  Redirect want;
};

void PrintTo(const RedirectRow& r, std::ostream* os) { *os << r.name; }

class Redirects : public testing::TestWithParam<RedirectRow> {};

// The decision takes only the status and the location text. The table varies the latter just
// between "/x" and empty.
TEST_P(Redirects, Decision) { EXPECT_EQ(redirectFor(GetParam().status, GetParam().location), GetParam().want); }

// Being in the 3xx range is not enough: 300, 304, 305 and 306 end the exchange even with a
// location. An empty location ends it too, tested once for a status that would switch to GET (301)
// and once for one that would repeat the POST (307).
INSTANTIATE_TEST_SUITE_P(Rows, Redirects,
                         testing::Values(RedirectRow{"moved_get", 301, "/x", Redirect::get},
                                         RedirectRow{"found_get", 302, "/x", Redirect::get},
                                         RedirectRow{"see_other_get", 303, "/x", Redirect::get},
                                         RedirectRow{"temporary_post", 307, "/x", Redirect::post},
                                         RedirectRow{"permanent_post", 308, "/x", Redirect::post},
                                         RedirectRow{"multiple_choices_ends", 300, "/x", Redirect::none},
                                         RedirectRow{"not_modified_ends", 304, "/x", Redirect::none},
                                         RedirectRow{"use_proxy_ends", 305, "/x", Redirect::none},
                                         RedirectRow{"unused_306_ends", 306, "/x", Redirect::none},
                                         RedirectRow{"ok_ends", 200, "/x", Redirect::none},
                                         RedirectRow{"no_location_ends", 301, "", Redirect::none},
                                         RedirectRow{"no_location_307_ends", 307, "", Redirect::none}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace httpc
