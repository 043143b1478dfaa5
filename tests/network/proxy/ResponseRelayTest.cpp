// The response relay's rules, byte for byte, without sockets.
#include "network/proxy/LocalHTTPSProxy.h"
#include "network/proxy/ResponseRelay.h"
#include "network/http/ChunkedDecoder.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace quilvex {
namespace {

// The service host the relay is built for; redirects to this host get the qlvxs scheme.
const std::string kHost = "svc.test";

// Feeds the parts one read at a time and returns the first action that writes or finishes.
RelayAction feed(DataForwardingHandler& relay, const std::vector<std::string>& parts) {
    // Returns the action of the read that finished, or the last read's action if none did.
    // toClient bytes from earlier reads are dropped, so callers check only the final action's
    // output.
    RelayAction last;
    for (const auto& p : parts) {
        last = relay.channelRead(p);
        if (last.finished) return last;
    }
    return last;
}

TEST(ResponseHeadTest, ParsesStatusAndHeadersInOrder) {
    // Values are trimmed, a line without a colon is skipped, only the first colon splits the name
    // from the value, and first() matches names regardless of case.
    auto head = parseResponseHead("HTTP/1.1 404 Not Found\r\nServer:  x \r\nnot a header\r\nA: b:c\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 404u);
    ASSERT_EQ(head->headers.size(), 2u);
    EXPECT_EQ(head->headers[0], (std::pair<std::string, std::string>{"Server", "x"}));
    EXPECT_EQ(head->headers[1], (std::pair<std::string, std::string>{"A", "b:c"}));
    EXPECT_EQ(*head->first("server"), "x");
}

TEST(ResponseHeadTest, RejectsBadStatusLines) {
    // A non-numeric status, a missing status and text with no HTTP version all yield no head.
    for (const char* text : {"HTTP/1.1 abc OK\r\n\r\n", "HTTP/1.1\r\n\r\n", "garbage"})
        EXPECT_FALSE(parseResponseHead(text)) << text;
    // An empty reason phrase is valid HTTP.
    EXPECT_EQ(parseResponseHead("HTTP/1.1 200 \r\n\r\n")->status, 200u);
}

TEST(ChunkedBodyTest, DecodesAndRejects) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // Empty input decodes to an empty body. A leading + on the size, trailers and extensions are
    // accepted. Bad hex, a negative size, data without its CRLF and a body with no last chunk are
    // refused.
    const std::vector<Case> cases = {
        {"", std::string()},
        {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", std::string("hello world")},
        {"+3\r\nabc\r\n0\r\nTrailer: x\r\n\r\n", std::string("abc")},
        {"3;name=v\r\nabc\r\n0\r\n\r\n", std::string("abc")},  // extensions are legal
        {"a\r\n0123456789\r\n0\r\n\r\n", std::string("0123456789")},
        {"zz\r\nabc\r\n", std::nullopt},
        {"5\r\nabc", std::nullopt},
        {"-1\r\nabc\r\n", std::nullopt},
        {"3\r\nabc", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeChunkedBody(c.in), c.out) << c.in;
}

TEST(ChunkedBodyTest, CompletionFollowsTheFraming) {
    // The result is true at the end, false while more bytes are needed, and no value for framing
    // that can never become valid.
    EXPECT_EQ(chunkedBodyComplete("0\r\n\r\n"), true);  // empty body
    EXPECT_EQ(chunkedBodyComplete("5\r\nhello\r\n"), false);
    // The end marker inside chunk data does not end the body.
    EXPECT_EQ(chunkedBodyComplete("9\r\n\r\n0\r\n\r\nxx\r\n"), false);
    // The 9-byte chunk is "\r\n0\r\n\r\nxx"; only a real zero-size chunk after it ends the body.
    EXPECT_EQ(chunkedBodyComplete("9\r\n\r\n0\r\n\r\nxx\r\n0\r\n\r\n"), true);
    // After the last chunk, trailers need their own blank line before the body counts as complete.
    EXPECT_EQ(chunkedBodyComplete("0\r\nT: 1\r\n"), false);
    EXPECT_EQ(chunkedBodyComplete("0\r\nT: 1\r\n\r\n"), true);
    EXPECT_EQ(chunkedBodyComplete("xyz\r\n"), std::nullopt);
}

TEST(RedirectTargetTest, MovesServiceHostAndDropsRedirectTo) {
    struct Case {
        std::string location, expected;
    };
    // Only an exact host match, with no port or user info, changes https to qlvxs; scheme and host
    // match regardless of case. redirect_to pairs are removed on any host, and an emptied query
    // loses its ?, so "?redirect_to=%2Fa" leaves just the path. Text that does not parse stays as
    // it is.
    const std::vector<Case> cases = {
        {"https://svc.test/login?redirect_to=%2Fa&x=1", "qlvxs://svc.test/login?x=1"},
        {"https://svc.test/login?redirect_to=%2Fa", "qlvxs://svc.test/login"},
        {"https://svc.test/p?a=1&redirect_to=q&b=2&redirect_to=r", "qlvxs://svc.test/p?a=1&b=2"},
        {"https://other.test/p?redirect_to=q&b=2", "https://other.test/p?b=2"},
        {"https://svc.test/plain", "qlvxs://svc.test/plain"},
        {"not a url <>", "not a url <>"},
        {"HTTPS://SVC.TEST/x", "qlvxs://SVC.TEST/x"},
        // Only the parsed host counts: these lead elsewhere and keep their scheme.
        {"https://svc.test.evil.example/x", "https://svc.test.evil.example/x"},
        {"https://svc.test@evil.example/x", "https://svc.test@evil.example/x"},
        {"https://svc.testevil.example/x", "https://svc.testevil.example/x"},
        {"https://evil.example/svc.test", "https://evil.example/svc.test"},
        {"https://svc.test:8443/x", "https://svc.test:8443/x"},
        {"https://user@svc.test/x", "https://user@svc.test/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewriteRedirectTarget(c.location, kHost), c.expected) << c.location;
}

TEST(RedirectPageTest, EscapesTheTargetForAScriptString) {
    auto page = redirectPage("https://svc.test/a';alert(1);//</script><script>alert(2)</script>");
    EXPECT_EQ(page.find("</script><script>"), std::string::npos);
    EXPECT_EQ(page.find("';alert"), std::string::npos);
    EXPECT_NE(page.find("\\u0027;alert(1)"), std::string::npos);
    EXPECT_NE(page.find("\\u003C/script\\u003E"), std::string::npos);
    // Plain URLs stay readable.
    EXPECT_EQ(redirectPage("qlvxs://svc.test/x?a=1&b=2"),
              "<html><body><script>window.location.href='qlvxs://svc.test/x?a=1&b=2';</script></body></html>");
    // Script schemes never reach the navigation.
    for (const char* bad : {"javascript:alert(1)", " JavaScript:alert(1)", "data:text/html,x"})
        EXPECT_NE(redirectPage(bad).find("'about:blank'"), std::string::npos) << bad;
    // A relative path is not taken for a script scheme and is kept.
    EXPECT_NE(redirectPage("/relative/path").find("'/relative/path'"), std::string::npos);
}

TEST(JsonRewriteTest, OnlySuccessWithHttpsRedirect) {
    auto out = rewriteJsonRedirect(R"({"result":"success","redirect":"https://svc.test/a?u=https://x"})", kHost);
    ASSERT_TRUE(out);
    EXPECT_NE(out->find(R"("redirect":"qlvxs://svc.test/a?u=qlvxs://x")"), std::string::npos);
    // No rewrite unless result is the string success and redirect is an https string whose parsed
    // host is the service host; non-object JSON and non-JSON get no rewrite.
    for (const char* body : {R"({"result":"fail","redirect":"https://svc.test/a"})",
                             R"({"result":"success","redirect":"http://svc.test/a"})",
                             R"({"result":"success","redirect":1})", R"([1,2])", "not json",
                             R"({"result":"success","redirect":"https://svc.test.evil.example/x"})",
                             R"({"result":"success","redirect":"https://svc.test@evil.example/x"})"})
        EXPECT_FALSE(rewriteJsonRedirect(body, kHost)) << body;
}

TEST(AllowListTest, WildcardsNeedADotAndHostsMustBeNames) {
    // A *. pattern matches the bare domain and subdomains at any depth, regardless of case. A
    // port, path, user info, space, empty label or empty host is refused.
    const std::vector<std::string> patterns = {"svc.test", "*.pay.test"};
    struct Case {
        const char* host;
        bool allowed;
    };
    for (auto c : std::vector<Case>{{"svc.test", true},
                                    {"SVC.test", true},
                                    {"A.Pay.TEST", true},
                                    {"evil.test/.pay.test", false},
                                    {"evil.test@a.pay.test", false},
                                    {"a .pay.test", false},
                                    {"..pay.test", false},
                                    {"svc.test:443", false},
                                    {"pay.test", true},
                                    {"a.pay.test", true},
                                    {"a.b.pay.test", true},
                                    {"evilpay.test", false},
                                    {"pay.test.evil", false},
                                    {"", false}})
        EXPECT_EQ(isAllowedHost(patterns, c.host), c.allowed) << c.host;
}

TEST(DataForwardingHandlerTest, RelaysByContentLengthAcrossReads) {
    DataForwardingHandler relay(kHost);
    // The head is split mid-header and the body across reads. The finishing action carries the
    // whole response.
    auto a = feed(relay, {"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 5\r\n\r\nhe", "llo"});
    ASSERT_TRUE(a.finished);
    EXPECT_EQ(a.toClient, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    // A complete keep-alive response closes the origin leg but keeps the client connection open.
    EXPECT_TRUE(a.closeOrigin);
    EXPECT_FALSE(a.closeClient);
    // Bytes after completion are never written.
    EXPECT_TRUE(relay.channelRead("more").toClient.empty());
}

TEST(DataForwardingHandlerTest, ConnectionCloseClosesTheClient) {
    DataForwardingHandler relay(kHost);
    // The origin's Connection: close becomes a close of the client connection.
    auto a = feed(relay, {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"});
    ASSERT_TRUE(a.finished);
    EXPECT_TRUE(a.closeClient);
}

TEST(DataForwardingHandlerTest, ImmediateStatusesFinishAtTheHead) {
    {
        DataForwardingHandler relay(kHost);
        // Of 10 declared bytes only 3 arrived. A 301 finishes at its head, with the standard
        // reason phrase and the length rewritten to 0.
        auto a = feed(relay, {"HTTP/1.1 301 Moved\r\nLocation: /x\r\nContent-Length: 10\r\n\r\nabc"});
        ASSERT_TRUE(a.finished);
        // The body still in flight is dropped and the head says so: no length the body never meets.
        EXPECT_EQ(a.toClient, "HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n");
        EXPECT_FALSE(a.closeClient);
    }
    // 204 and 304 finish at the head, even with a declared length.
    for (const char* head : {"HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n"}) {
        DataForwardingHandler relay(kHost);
        auto a = feed(relay, {head});
        EXPECT_TRUE(a.finished) << head;
        EXPECT_FALSE(a.closeClient) << head;
    }
    {
        DataForwardingHandler relay(kHost);
        // A 303 does not finish at its head: the relay waits for its 4 body bytes and passes the
        // response unchanged.
        auto a = feed(relay, {"HTTP/1.1 303 See Other\r\nLocation: /y\r\nContent-Length: 4\r\n\r\nab"});
        EXPECT_FALSE(a.finished);
        a = relay.channelRead("cd");
        ASSERT_TRUE(a.finished);
        EXPECT_EQ(a.toClient, "HTTP/1.1 303 See Other\r\nLocation: /y\r\nContent-Length: 4\r\n\r\nabcd");
    }
    {
        // For a HEAD request the declared length describes no body, so the head alone finishes the
        // response.
        DataForwardingHandler relay(kHost, /*headRequest=*/true);
        auto a = feed(relay, {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"});
        ASSERT_TRUE(a.finished);
        EXPECT_EQ(a.toClient, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    }
}

TEST(DataForwardingHandlerTest, RedirectBecomesAScriptPageWithCookies) {
    DataForwardingHandler relay(kHost);
    // A 302 to the service host becomes a 200 HTML page that navigates by script. Only the
    // Set-Cookie headers are kept, in order; others such as X-Other are dropped, and the client is
    // closed.
    auto a = feed(relay, {"HTTP/1.1 302 Found\r\nLocation: https://svc.test/a?redirect_to=z&k=v\r\n"
                          "Set-Cookie: a=1\r\nX-Other: y\r\nSet-Cookie: b=2\r\nContent-Length: 0\r\n\r\n"});
    ASSERT_TRUE(a.finished);
    EXPECT_TRUE(a.closeClient);
    const std::string page =
        "<html><body><script>window.location.href='qlvxs://svc.test/a?k=v';</script></body></html>";
    EXPECT_EQ(a.toClient, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: " +
                              std::to_string(page.size()) +
                              "\r\nConnection: close\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n" + page);
}

TEST(DataForwardingHandlerTest, ChunkedJsonRedirectIsRewrittenAndChunkedAgain) {
    DataForwardingHandler relay(kHost);
    std::string json = R"({"result":"success","redirect":"https://svc.test/next"})";
    char restSize[16];
    // The first chunk carries 16 bytes (hex 10); the second chunk's hex size is computed from the
    // rest.
    std::snprintf(restSize, sizeof restSize, "%zx", json.size() - 16);
    auto a = feed(relay, {"HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n",
                          "10\r\n" + json.substr(0, 16) + "\r\n",
                          std::string(restSize) + "\r\n" + json.substr(16) + "\r\n0\r\n\r\n"});
    ASSERT_TRUE(a.finished);
    std::string expectedBody = R"({"result":"success","redirect":"qlvxs://svc.test/next"})";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", expectedBody.size());
    // The head is passed unchanged, and the rewritten body goes out as one chunk sized to its new
    // length.
    EXPECT_EQ(a.toClient, "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n" +
                              std::string(size) + "\r\n" + expectedBody + "\r\n0\r\n\r\n");
}

TEST(DataForwardingHandlerTest, JsonRewriteKeepsContentLengthTrue) {
    DataForwardingHandler relay(kHost);
    // The test parses the output again and compares the length header with the body actually sent.
    std::string json = R"({"redirect":"https://svc.test/https://b","result":"success"})";
    auto a = feed(relay, {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(json.size()) + "\r\n\r\n" + json});
    ASSERT_TRUE(a.finished);
    auto sep = a.toClient.find("\r\n\r\n");
    auto head = parseResponseHead(a.toClient.substr(0, sep + 4));
    std::string body = a.toClient.substr(sep + 4);
    EXPECT_EQ(*head->first("Content-Length"), std::to_string(body.size()));
    EXPECT_NE(body.find("qlvxs://svc.test/qlvxs://b"), std::string::npos);
}

TEST(DataForwardingHandlerTest, JsonThatIsNotASuccessPassesUnchanged) {
    DataForwardingHandler relay(kHost);
    // A failed result leaves the response byte for byte as received.
    std::string json = R"({"result":"fail","redirect":"https://svc.test/"})";
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(json.size()) + "\r\n\r\n" + json;
    auto a = feed(relay, {resp});
    EXPECT_EQ(a.toClient, resp);
}

TEST(DataForwardingHandlerTest, CloudflareOriginDnsErrorBecomesCF1016) {
    DataForwardingHandler relay(kHost);
    // A chunked 502 with this Server header and a body reading Origin DNS error becomes a bodiless
    // 502 with an X-Proxy-Error marker and a client close.
    auto a = feed(relay, {"HTTP/1.1 502 Bad Gateway\r\nServer: CloudFlare\r\nTransfer-Encoding: chunked\r\n"
                          "Connection: keep-alive\r\n\r\n",
                          "13\r\nOrigin DNS error...\r\n0\r\n\r\n"});
    ASSERT_TRUE(a.finished);
    EXPECT_TRUE(a.closeClient);
    EXPECT_EQ(a.toClient, "HTTP/1.1 502 Bad Gateway\r\nServer: CloudFlare\r\nX-Proxy-Error: CF1016\r\n"
                          "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(DataForwardingHandlerTest, OtherServerErrorsPassUnchanged) {
    DataForwardingHandler relay(kHost);
    // The same text under another server, framed by length, passes unchanged.
    std::string resp = "HTTP/1.1 502 Bad Gateway\r\nServer: nginx\r\nContent-Length: 16\r\n\r\nOrigin DNS error";
    EXPECT_EQ(feed(relay, {resp}).toClient, resp);
}

TEST(DataForwardingHandlerTest, UnframedBodyIsRelayedWhenTheOriginCloses) {
    DataForwardingHandler relay(kHost);
    // With neither length nor chunking, the body ends only when the origin closes. The relay then
    // supplies Content-Length 17, the 9 plus 8 bytes gathered.
    EXPECT_FALSE(feed(relay, {"HTTP/1.1 200 OK\r\n\r\npart one ", "part two"}).finished);
    auto a = relay.channelInactive();
    ASSERT_TRUE(a.finished);
    EXPECT_EQ(a.toClient, "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\npart one part two");
}

TEST(DataForwardingHandlerTest, IdleDropsAnUnfinishedResponse) {
    DataForwardingHandler relay(kHost);
    feed(relay, {"HTTP/1.1 200 OK\r\n\r\npartial"});
    // Going idle while a response is unfinished closes both sides and writes nothing.
    auto a = relay.idle();
    EXPECT_TRUE(a.toClient.empty());
    EXPECT_TRUE(a.closeClient);
    EXPECT_TRUE(a.closeOrigin);
}

TEST(DataForwardingHandlerTest, CloseWithoutHeadClosesTheClient) {
    DataForwardingHandler relay(kHost);
    // A head cut before its end gives no output and a client close.
    feed(relay, {"HTTP/1.1 20"});
    auto a = relay.channelInactive();
    EXPECT_TRUE(a.toClient.empty());
    EXPECT_TRUE(a.closeClient);
}

TEST(DataForwardingHandlerTest, ErrorsMidStream) {
    {
        DataForwardingHandler relay(kHost);
        feed(relay, {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nabc"});
        // An unclean TLS shutdown alone writes nothing. Another fault with 3 of 50 body bytes in
        // hand becomes a bodiless 599 with a TLS_MIDSTREAM marker, sent only the first time.
        EXPECT_TRUE(relay.errorCaught(OriginFault::UncleanShutdown).toClient.empty());
        auto a = relay.errorCaught(OriginFault::Other);
        EXPECT_EQ(a.toClient, "HTTP/1.1 599 \r\nX-Proxy-Error: TLS_MIDSTREAM\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(a.closeClient);
        // Only once.
        EXPECT_TRUE(relay.errorCaught(OriginFault::Other).toClient.empty());
    }
}

TEST(DataForwardingHandlerTest, ChunkExtensionsDecode) {
    DataForwardingHandler relay(kHost);
    // Chunk extensions are dropped when the body is chunked again.
    auto a = feed(relay, {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\n\r\n"});
    ASSERT_TRUE(a.finished);
    EXPECT_EQ(a.toClient, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
}

TEST(DataForwardingHandlerTest, EmptyChunkedBodyCompletes) {
    DataForwardingHandler relay(kHost);
    // A zero-size last chunk arriving in its own read finishes an empty chunked body.
    auto a = feed(relay, {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "0\r\n\r\n"});
    ASSERT_TRUE(a.finished);
    EXPECT_EQ(a.toClient, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
}

TEST(ChunkedDecoderTest, ByteByByteEqualsWholeAndStopsAtTheEnd) {
    // The body ends before NEXT. feed returns how many bytes it used, so the caller keeps the 4
    // that follow.
    const std::string body = "5\r\nhello\r\n1;x=y\r\n \r\n5\r\nworld\r\n0\r\nT: 1\r\n\r\nNEXT";
    ChunkedDecoder whole;
    std::string out;
    EXPECT_EQ(whole.feed(body, out), body.size() - 4);  // the bytes after the body are left
    EXPECT_TRUE(whole.done());
    EXPECT_EQ(out, "hello world");
    ChunkedDecoder split;
    std::string pieces;
    // Feeding one byte at a time crosses every boundary and must give the same end state and
    // output.
    for (char c : body.substr(0, body.size() - 4)) split.feed(std::string_view(&c, 1), pieces);
    EXPECT_TRUE(split.done());
    EXPECT_EQ(pieces, "hello world");
}

TEST(ChunkedDecoderTest, RefusesAmbiguousAndOversizedFraming) {
    // Refused: a size line ending in bare LF, chunk data not followed by CRLF, a 17-digit hex
    // size, a size line or trailer block at the class's limits, and a trailer line ending in bare
    // LF.
    for (std::string bad : {std::string("5\nhello\r\n"), std::string("5\r\nhelloXX"), std::string("5\r\nhello\n"),
                            std::string("1234567890abcdef0\r\n"), "1;" + std::string(ChunkedDecoder::kMaxLine, 'x'),
                            "0\r\nT: " + std::string(ChunkedDecoder::kMaxTrailers, 'x'), std::string("0\r\nT: 1\n\r\n")}) {
        ChunkedDecoder decoder;
        std::string out;
        decoder.feed(bad, out);
        EXPECT_TRUE(decoder.failed()) << bad.substr(0, 40);
    }
}

TEST(ResponseHeadTest, LineEndsAreNormalisedAndStrayBytesRefused) {
    // LF-only heads are read, and a bare LF inside a value ends that header line.
    auto head = parseResponseHead("HTTP/1.1 200 OK\nA: 1\nB: 2\r\n\n");
    ASSERT_TRUE(head);
    ASSERT_EQ(head->headers.size(), 2u);
    // A head read with LF line ends is written back with CRLF ones.
    EXPECT_EQ(serializeHead(*head), "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\n");
    // findHeadEnd gives the offset just past the blank line: 22 for the LF form (16+5+1), 25 for
    // the CRLF form (17+6+2), and npos while the line is missing.
    EXPECT_EQ(findHeadEnd("HTTP/1.1 200 OK\nA: 1\n\nbody"), 22u);
    EXPECT_EQ(findHeadEnd("HTTP/1.1 200 OK\r\nA: 1\r\n\r\nbody"), 25u);
    EXPECT_EQ(findHeadEnd("HTTP/1.1 200 OK\r\nA: 1\r\n"), std::string::npos);
    // A bare CR inside a line and a folded continuation line are both refused.
    for (const char* bad : {"HTTP/1.1 200 OK\r\nA: 1\rB: 2\r\n\r\n", "HTTP/1.1 200 OK\r\nA: 1\r\n folded\r\n\r\n"})
        EXPECT_FALSE(parseResponseHead(bad)) << bad;
}

TEST(DataForwardingHandlerTest, InterimAnswersArePassedOnBeforeTheFinalOne) {
    DataForwardingHandler relay(kHost);
    // A 100 Continue is passed on at once, and the relay goes on waiting for the final answer.
    auto a = relay.channelRead("HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(a.toClient, "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_FALSE(a.finished);
    // An interim 103 and the final 200 arriving in one read come out together, in order.
    a = relay.channelRead("HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_TRUE(a.finished);
    EXPECT_EQ(a.toClient, "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_FALSE(a.closeClient);
}

TEST(DataForwardingHandlerTest, AmbiguousOrOversizedHeadsGetA502) {
    // Conflicting or listed lengths, a negative length, a coding list other than plain chunked, a
    // bad status and a 70 KiB head with no end each get this fixed 502 and a client close.
    const std::string bad = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    for (std::string head : {std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"),
                             std::string("HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\n"),
                             std::string("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"),
                             std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"),
                             std::string("HTTP/1.1 abc\r\n\r\n"),
                             "HTTP/1.1 200 OK\r\nX: " + std::string(70 * 1024, 'a')}) {
        DataForwardingHandler relay(kHost);
        auto a = relay.channelRead(head);
        ASSERT_TRUE(a.finished) << head.substr(0, 60);
        EXPECT_EQ(a.toClient, bad) << head.substr(0, 60);
        EXPECT_TRUE(a.closeClient);
    }
    // Equal repeated lengths are one length; a length beside chunked coding is dropped.
    DataForwardingHandler same(kHost);
    EXPECT_EQ(same.channelRead("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok").toClient,
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    DataForwardingHandler both(kHost);
    EXPECT_EQ(both.channelRead("HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n").toClient,
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n");
}

// A cut body must never look complete: the client gets the head, what came, and the close.
TEST(DataForwardingHandlerTest, CutBodiesStayVisiblyIncomplete) {
    struct Case {
        std::string response;
        std::string expected;
    };
    // Chunked input is chunked again from the 7 decoded bytes, with no last chunk. Length input
    // keeps its declared 10 after only 3 bytes.
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nab",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\nhelloab\r\n"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
    };
    for (const auto& c : cases) {
        for (bool byError : {false, true}) {
            // With heldBody at 2 the relay is already streaming when the cut comes; the default
            // relay further down holds the whole response instead.
            DataForwardingHandler relay(kHost, false, {.head = 64 * 1024, .heldBody = 2});
            auto first = relay.channelRead(c.response);
            EXPECT_FALSE(first.finished);
            auto last = byError ? relay.errorCaught(OriginFault::Other) : relay.channelInactive();
            EXPECT_TRUE(last.finished);
            EXPECT_TRUE(last.closeClient);
            // Streaming had begun: nothing is added that would end the body properly.
            EXPECT_EQ(first.toClient + last.toClient, c.expected) << c.response;
        }
        // Held back until the close: the same bytes, all at once.
        DataForwardingHandler held(kHost);
        // With default limits nothing is written before the close.
        EXPECT_TRUE(held.channelRead(c.response).toClient.empty());
        auto a = held.channelInactive();
        EXPECT_TRUE(a.closeClient);
        EXPECT_EQ(a.toClient, c.expected);
    }
}

TEST(DataForwardingHandlerTest, LargeBodiesAreStreamedAndReframed) {
    // The 10 body bytes in the first read exceed heldBody of 8, so the relay switches to streaming
    // there.
    DataForwardingHandler::Limits limits{.head = 1024, .heldBody = 8};
    {
        DataForwardingHandler relay(kHost, false, limits);
        auto a = relay.channelRead("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789");
        EXPECT_EQ(a.toClient, "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789");
        EXPECT_TRUE(relay.streaming());
        // Only the 10 bytes still owed are written; EXTRA past the length is dropped.
        a = relay.channelRead("abcdefghijEXTRA");
        ASSERT_TRUE(a.finished);
        EXPECT_EQ(a.toClient, "abcdefghij");
    }
    {
        // No length: framed in chunks, so the end and a cut can be told apart.
        DataForwardingHandler relay(kHost, false, limits);
        // An unframed streamed body is sent as chunks: each read becomes one chunk (a is 10 in
        // hex), and the origin's close adds the last chunk.
        auto a = relay.channelRead("HTTP/1.1 200 OK\r\n\r\n0123456789");
        EXPECT_EQ(a.toClient, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n");
        EXPECT_EQ(relay.channelRead("xy").toClient, "2\r\nxy\r\n");
        a = relay.channelInactive();
        EXPECT_TRUE(a.finished);
        EXPECT_EQ(a.toClient, "0\r\n\r\n");
    }
    {
        // A chunked body is decoded as it comes, never walked again from its start.
        DataForwardingHandler relay(kHost, false, limits);
        std::string all = relay.channelRead("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n").toClient;
        RelayAction a;
        // Up to 1000 chunks of 10 bytes; the guard stops early if the relay finishes.
        for (int i = 0; i < 1000 && !a.finished; ++i) {
            a = relay.channelRead("a\r\n0123456789\r\n");
            all += a.toClient;
        }
        a = relay.channelRead("0\r\n\r\n");
        ASSERT_TRUE(a.finished);
        all += a.toClient;
        EXPECT_TRUE(all.ends_with("a\r\n0123456789\r\n0\r\n\r\n"));
        auto sep = all.find("\r\n\r\n");
        // The whole output dechunks to exactly 10000 bytes.
        EXPECT_EQ(decodeChunkedBody(all.substr(sep + 4))->size(), 10000u);
    }
}

}  // namespace
}  // namespace quilvex

namespace quilvex {
namespace {

// Whether the origin connection may carry another request after the response.
TEST(ResponseRelayTest, OriginConnectionIsReusableOnlyAfterACleanKeepAliveEnd) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        bool headRequest;
        bool closedByOrigin;  // the origin closed after the reads
        bool reusable;
    };
    // Reusable only when the response ended exactly at its framing, keep-alive holds (the HTTP/1.1
    // default, or HTTP/1.0 with keep-alive) and no bytes are left over or unread. A body ended by
    // close, a cut body, an unread 301 body and a 101 upgrade all rule reuse out.
    const std::vector<Case> cases = {
        {"exact length", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab", "c"}, false, false, true},
        {"bytes past the length", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP"}, false, false, false},
        {"chunked to its end", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n"}, false, false, true},
        {"origin says close", {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\na"}, false, false, false},
        {"HTTP/1.0 by default", {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\na"}, false, false, false},
        {"HTTP/1.0 asking to keep", {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\na"}, false, false, true},
        {"ended by the close", {"HTTP/1.1 200 OK\r\n\r\nall of it"}, false, true, false},
        {"204", {"HTTP/1.1 204 No Content\r\n\r\n"}, false, false, true},
        {"HEAD with a length", {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n"}, true, false, true},
        {"301 without a body", {"HTTP/1.1 301 Moved\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n"}, false, false, true},
        {"301 with a body left unread", {"HTTP/1.1 301 Moved\r\nLocation: /b\r\nContent-Length: 4\r\n\r\n"}, false, false, false},
        {"302 page", {"HTTP/1.1 302 Found\r\nLocation: https://svc.test/x\r\nContent-Length: 0\r\n\r\n"}, false, false, true},
        {"cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"}, false, true, false},
        {"101", {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"}, false, false, false},
    };
    for (const auto& c : cases) {
        DataForwardingHandler relay(kHost, c.headRequest);
        auto action = feed(relay, c.reads);
        // These cases end through channelInactive, as a real origin close would.
        if (c.closedByOrigin) action = relay.channelInactive();
        EXPECT_TRUE(action.finished) << c.name;
        EXPECT_EQ(relay.originReusable(), c.reusable) << c.name;
    }
}

}  // namespace
}  // namespace quilvex
