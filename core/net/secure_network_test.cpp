#include "core/net/secure_network.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "core/net/network_error.hpp"
#include "core/net/transfer.hpp"
#include "core/records/imager_error.hpp"
#include "tests/https_test_server.hpp"
#include "tests/test_support.hpp"

namespace korvex {
namespace {

using korvex::testing::failureOf;

using testing::HttpRequest;
using testing::HttpsConnection;
using testing::HttpsTestServer;
using namespace std::chrono_literals;

NetworkOptions quick(const HttpsTestServer& server) {
    NetworkOptions options;
    options.requestTimeout = 500ms;
    options.resourceTimeout = 20s;
    options.caFile = server.caFile();
    return options;
}

long urlCodeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const NetworkError& e) {
        EXPECT_EQ(e.domain(), NetworkError::kURLDomain);
        return e.code();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected failure: " << e.what();
    }
    return 0;
}

TEST(SecureNetwork, HttpsAcceptsOnlyLowerCaseHttpsWithHostAndNoCredentials) {
    EXPECT_EQ(SecureNetwork::https("https://images.korvex.example/a/b.img").host,
              "images.korvex.example");
    EXPECT_EQ(SecureNetwork::https("https://127.0.0.1:8443/x?y=1").text,
              "https://127.0.0.1:8443/x?y=1");
    const char* refused[] = {"http://images.korvex.example/a.img",
                             "HTTPS://images.korvex.example/a.img",
                             "Https://images.korvex.example/a.img",
                             "https://user:secret@images.korvex.example/a.img",
                             "https://user@images.korvex.example/a.img",
                             "https:///a.img",
                             "https://:443/a.img",
                             "https://",
                             "https:images.korvex.example/a.img",
                             "https:\\\\images.korvex.example/a.img",
                             "ftp://images.korvex.example/a.img",
                             "images.korvex.example/a.img",
                             "https://images.korvex.example/a b.img",
                             ""};
    for (const char* text : refused)
        EXPECT_EQ(failureOf([&] { SecureNetwork::https(text); }),
                  "An HTTPS download URL is required.")
            << text;
}

TEST(SecureNetwork, SmallDataTakesUpToThreeMebibytesAndOnlyStatus200) {
    HttpsTestServer server;
    std::string exact(SecureNetwork::kMaxSmallData, 'c');
    server.serveFile("/exact", exact);
    server.serveFile("/over", exact + "!");
    server.status("/204", 204);
    server.status("/304", 304);
    server.status("/404", 404);
    EXPECT_EQ(SecureNetwork::smallData(server.url("/exact"), quick(server)), exact);
    EXPECT_EQ(failureOf([&] { SecureNetwork::smallData(server.url("/over"), quick(server)); }),
              "Catalogue is too large.");
    for (const char* path : {"/204", "/304", "/404"})
        EXPECT_EQ(failureOf([&] { SecureNetwork::smallData(server.url(path), quick(server)); }),
                  "Catalogue is unavailable.")
            << path;
    EXPECT_EQ(failureOf([&] { SecureNetwork::smallData("http://127.0.0.1/x", quick(server)); }),
              "An HTTPS download URL is required.");
}

TEST(SecureNetwork, FollowsFiveRedirectsAndRefusesTheSixthOrAnyToPlainHttp) {
    HttpsTestServer server;
    server.serveFile("/r0", "landed");
    for (int i = 1; i <= 6; ++i)
        server.redirect("/r" + std::to_string(i),
                        i % 2 ? "/r" + std::to_string(i - 1)  // relative hop
                              : server.url("/r" + std::to_string(i - 1)));
    EXPECT_EQ(SecureNetwork::smallData(server.url("/r5"), quick(server)), "landed");
    EXPECT_EQ(failureOf([&] { SecureNetwork::smallData(server.url("/r6"), quick(server)); }),
              "Unsafe download redirect.");
    EXPECT_TRUE(server.requests("/r0").size() == 1) << "the sixth hop must never be requested";

    server.redirect("/to-http", "http://127.0.0.1:" + std::to_string(server.port()) + "/r0");
    Transfer transfer([](const HttpResponse&) { FAIL() << "a redirect is not a response"; },
                      [](std::string_view) {});
    transfer.run(SecureNetwork::https(server.url("/to-http")), {}, quick(server));
    EXPECT_EQ(transfer.redirects(), 1);
    EXPECT_EQ(failureOf([&] { transfer.rethrowIfFailed(); }), "Unsafe download redirect.");
}

TEST(SecureNetwork, TransferFailuresMapOntoTheRetryCodes) {
    HttpsTestServer server;
    server.route("/stall-before-headers",
                 [](const HttpRequest&, HttpsConnection& c) { c.stall(30s); });
    server.route("/stall-mid-body", [](const HttpRequest&, HttpsConnection& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
        c.stall(30s);
    });
    server.route("/cut", [](const HttpRequest&, HttpsConnection& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
        c.dropConnection();
    });
    // Trickles a byte every 100 ms: never idle, so only the whole-transfer limit ends it.
    server.route("/trickle", [](const HttpRequest&, HttpsConnection& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        for (int i = 0; i < 1000 && c.send("x"); ++i) c.stall(100ms);
    });
    NetworkOptions options = quick(server);
    auto fetch = [&](const std::string& path, const NetworkOptions& o) {
        return [&, path, o] { SecureNetwork::smallData(server.url(path), o); };
    };
    EXPECT_EQ(urlCodeOf(fetch("/stall-before-headers", options)), NetworkError::kTimedOut);
    EXPECT_EQ(urlCodeOf(fetch("/stall-mid-body", options)), NetworkError::kTimedOut);
    EXPECT_EQ(urlCodeOf(fetch("/cut", options)), NetworkError::kConnectionLost);
    NetworkOptions shortWhole = options;
    shortWhole.requestTimeout = 2s;
    shortWhole.resourceTimeout = 700ms;
    EXPECT_EQ(urlCodeOf(fetch("/trickle", shortWhole)), NetworkError::kTimedOut);

    // Nothing listens on a port that was just released.
    std::string closed;
    {
        HttpsTestServer gone;
        closed = gone.url("/x");
    }
    EXPECT_EQ(urlCodeOf([&] { SecureNetwork::smallData(closed, options); }),
              NetworkError::kCannotConnect);

    // The test CA is not in the system store: verification stays on without it.
    server.serveFile("/fine", "fine");
    NetworkOptions systemStore = options;
    systemStore.caFile.clear();
    // Loading the whole system store takes longer than the quick idle limit on a busy machine.
    systemStore.requestTimeout = 20s;
    EXPECT_EQ(urlCodeOf(fetch("/fine", systemStore)), NetworkError::kServerCertificateUntrusted);
    EXPECT_EQ(SecureNetwork::smallData(server.url("/fine"), options), "fine");
}

// Faults caught: endless headers read as a lost connection (and so retried), a header line too
// long for libcurl reported as "Out of memory", and an unasked-for protocol switch reported as a
// failure to write output.
TEST(SecureNetwork, AnswersNoGetMayGetAreRefusedAsSuch) {
    HttpsTestServer server;
    auto headers = [](std::size_t lines, std::size_t lineBytes) {
        return [=](const HttpRequest&, HttpsConnection& c) {
            const std::string line = "X-Filler: " + std::string(lineBytes, 'h') + "\r\n";
            if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n")) return;
            for (std::size_t i = 0; i < lines; ++i)
                if (!c.send(line)) return;
            c.send("\r\nok");
        };
    };
    server.route("/64-KiB-of-headers", headers(64, 1000));  // the control: an ordinary answer
    server.route("/64-MiB-of-headers", headers(64 * 1024, 1000));
    server.route("/2-MiB-line", headers(1, 2 << 20));
    server.route("/101", [](const HttpRequest&, HttpsConnection& c) {
        c.send(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\n\r\nframes of another protocol");
        c.stall(5s);
    });
    EXPECT_EQ(SecureNetwork::smallData(server.url("/64-KiB-of-headers"), quick(server)), "ok");
    for (const char* path : {"/64-MiB-of-headers", "/2-MiB-line", "/101"}) {
        auto fetch = [&] { SecureNetwork::smallData(server.url(path), quick(server)); };
        EXPECT_EQ(urlCodeOf(fetch), NetworkError::kBadServerResponse) << path;
        EXPECT_EQ(failureOf(fetch), "other: The server's answer was refused.") << path;
    }
}

TEST(SecureNetwork, FirstFailureWinsAndNoCheckRunsAfterIt) {
    HttpsTestServer server;
    server.route("/chunks", [](const HttpRequest&, HttpsConnection& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n");
        for (int i = 0; i < 3; ++i) {
            c.send("0123456789");
            c.stall(50ms);
        }
    });
    int chunks = 0;
    Transfer refusing([](const HttpResponse&) { throw ImagerError("first"); },
                      [&](std::string_view) { ++chunks; });
    refusing.run(SecureNetwork::https(server.url("/chunks")), {}, quick(server));
    EXPECT_EQ(failureOf([&] { refusing.rethrowIfFailed(); }), "first");
    EXPECT_EQ(chunks, 0);

    Transfer sinkFails([](const HttpResponse&) {},
                       [&](std::string_view) {
                           ++chunks;
                           throw ImagerError("sink " + std::to_string(chunks));
                       });
    sinkFails.run(SecureNetwork::https(server.url("/chunks")), {}, quick(server));
    EXPECT_EQ(failureOf([&] { sinkFails.rethrowIfFailed(); }), "sink 1");
    EXPECT_EQ(chunks, 1);

    // A cancelled request ends with the cancelled code, however long the server would stall.
    server.route("/forever", [](const HttpRequest&, HttpsConnection& c) { c.stall(30s); });
    NetworkOptions patient = quick(server);
    patient.requestTimeout = 30s;
    std::atomic<int> asked{0};
    Transfer cancelled([](const HttpResponse&) {}, [](std::string_view) {});
    cancelled.run(SecureNetwork::https(server.url("/forever")), {}, patient,
                  [&] { return ++asked >= 3; });
    EXPECT_EQ(urlCodeOf([&] { cancelled.rethrowIfFailed(); }), NetworkError::kCancelled);

    // The headers the caller asks for are sent, and only the final response is checked.
    server.serveFile("/file", "abcdef");
    server.redirect("/hop", "/file");
    std::string body;
    long status = 0;
    Transfer ranged([&](const HttpResponse& r) { status = r.status; },
                    [&](std::string_view chunk) { body.append(chunk); });
    ranged.run(SecureNetwork::https(server.url("/hop")),
               {"Accept-Encoding: identity", "Range: bytes=2-"}, quick(server));
    ranged.rethrowIfFailed();
    EXPECT_EQ(status, 206);
    EXPECT_EQ(body, "cdef");
    ASSERT_EQ(server.requests("/file").size(), 1u);
    EXPECT_EQ(server.requests("/file")[0].header("Range"), "bytes=2-");
    EXPECT_EQ(server.requests("/file")[0].header("Accept-Encoding"), "identity");
}

}  // namespace
}  // namespace korvex
