// The HTTP header block parser on a browser's request head (about 600 bytes) and a server's
// response head (about 1.5 KB), offered whole and a byte at a time, against the floor of any
// parser: memmem's search for the blank line over the same bytes. Time per iteration is time
// per head.
//
//     taskset -c 1 build/bench/bench/web/web_header_bench

#include "web/engine/http/http_header.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <string>

namespace {

std::string requestHead() {
    std::string head =
        "GET /news/2024/05/articles/index.html?section=world&page=2 HTTP/1.1\r\n"
        "Host: www.example.com\r\n"
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0\r\n"
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
        "*/*;q=0.8\r\n"
        "Accept-Language: en-US,en;q=0.5\r\n"
        "Accept-Encoding: gzip, deflate, br\r\n"
        "Referer: https://www.example.com/news/2024/05/\r\n"
        "Connection: keep-alive\r\n"
        "Cookie: session=4f1c2a9e8b7d6c5a4f3e2d1c0b9a8f7e; prefs=lang%3Den%26theme%3Ddark; "
        "consent=1\r\n"
        "Upgrade-Insecure-Requests: 1\r\n"
        "Sec-Fetch-Dest: document\r\n"
        "Sec-Fetch-Mode: navigate\r\n"
        "Sec-Fetch-Site: same-origin\r\n";
    // The empty line ends the head. Without it the memmem search would find no match in these
    // bytes.
    head += "\r\n";
    return head;
}

std::string responseHead() {
    std::string head = "HTTP/1.1 200 OK\r\n"
                       "Date: Tue, 14 May 2024 10:12:31 GMT\r\n"
                       "Server: Apache\r\n"
                       "Content-Type: text/html; charset=UTF-8\r\n"
                       "Content-Length: 48213\r\n"
                       "Cache-Control: private, max-age=0, must-revalidate\r\n"
                       "Vary: Accept-Encoding, Cookie\r\n"
                       "Content-Encoding: gzip\r\n"
                       "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
                       "X-Content-Type-Options: nosniff\r\n"
                       "X-Frame-Options: SAMEORIGIN\r\n";
    // Each round adds 81 bytes, or 82 once the index has two digits. From 366 bytes, 13 cookies (0
    // to 12) bring the head to 1422, past the 1400 limit.
    for (int i = 0; head.size() < 1400; ++i) {
        head += "Set-Cookie: tracker" + std::to_string(i) +
                "=a8f7e6d5c4b3a2918f7e6d5c4b3a2918; Path=/; Secure; HttpOnly\r\n";
    }
    head += "Link: <https://cdn.example.com/style.css>; rel=preload; as=style\r\n";
    // Fills the head to exactly 1500 bytes; the 11 is "X-Pad: " (7) plus the two closing line ends
    // (4). With 1488 bytes so far, the filler is one character. The head must not exceed 1489
    // bytes here: the unsigned subtraction would wrap and the string constructor would throw.
    head += "X-Pad: " + std::string(1500 - head.size() - 11, 'p') + "\r\n\r\n";
    return head;
}

// Both heads are built once, on the first call, and live until the program ends, so the returned
// reference stays valid. Argument 0 picks the request, any other value the response.
const std::string& headFor(const benchmark::State& state) {
    static const std::string request = requestHead();
    static const std::string response = responseHead();
    return state.range(0) == 0 ? request : response;
}

// Called after the timing loop, when the iteration count is final; bytes processed is that count
// times the head's size.
void label(benchmark::State& state, const std::string& head) {
    state.SetLabel(std::string(state.range(0) == 0 ? "request " : "response ") +
                   std::to_string(head.size()) + " B");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}

void BM_HeaderWhole(benchmark::State& state) {
    const std::string& head = headFor(state);
    for (auto _ : state) {
        // A new parser for each head, so no state carries over; its construction and destruction
        // are part of the measured time.
        ZTK::HTTPHeader header;
        benchmark::DoNotOptimize(header.input(head.data(), head.size()));
        benchmark::DoNotOptimize(header.isMetadataComplete());
    }
    label(state, head);
}

void BM_HeaderByteByByte(benchmark::State& state) {
    const std::string& head = headFor(state);
    for (auto _ : state) {
        ZTK::HTTPHeader header;
        // One input call per byte, so the 1500-byte response costs 1500 calls.
        for (std::size_t i = 0; i < head.size(); ++i) {
            benchmark::DoNotOptimize(header.input(head.data() + i, 1));
        }
        benchmark::DoNotOptimize(header.isMetadataComplete());
    }
    label(state, head);
}

void BM_MemmemFloor(benchmark::State& state) {
    const std::string& head = headFor(state);
    for (auto _ : state) {
        // The only blank line is at the very end, so the search has to cover the whole head: in
        // the response the match starts at offset 1496.
        benchmark::DoNotOptimize(memmem(head.data(), head.size(), "\r\n\r\n", 4));
    }
    label(state, head);
}

// Arguments 0 and 1 are the request and the response, as headFor and label read them.
BENCHMARK(BM_HeaderWhole)->Arg(0)->Arg(1);
BENCHMARK(BM_HeaderByteByByte)->Arg(0)->Arg(1);
BENCHMARK(BM_MemmemFloor)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
