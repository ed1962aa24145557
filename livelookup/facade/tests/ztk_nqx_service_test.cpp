// The facade over the real lookup service, against the reference server on the IPv6 loopback:
// every set-up value passes the library's own checks, the service thread starts and stops, and
// a name server named by an IPv6 address answers a lookup.

#include "livelookup/facade/ztk_nqx_interface.h"
#include "livelookup/lib/nqx2/nqx2_encode.h"
#include "livelookup/testserver/reference_server.h"
#include "platform/log/capture.h"
#include "platform/testsupport/eventually.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace tavrel {
namespace {

std::string ruleKeyOf(const std::string& address, std::uint32_t type) {
    nqx2_params params{};
    params.request_type = type;
    params.request_type_extended = type;
    params.request_data = address.c_str();
    params.request_data_length = static_cast<std::uint32_t>(address.size());
    nqx2_encoded_query query{};
    EXPECT_EQ(NQX2_ENUM_RETURN_TYPE_STATUS_OK, nqx2_encode_data(&params, &query));
    return std::string(query.query_name, query.query_name_length);
}

TEST(FacadeOverTheService, AnIPv6NameServerAnswersALookup) {
    log::ScopedLogCapture capture;
    testserver::ServerOptions options;
    options.address = "::1";
    testserver::ReferenceServer server(options);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << "the IPv6 loopback is needed: " << error;
    nqx3_private_dns_server_port = static_cast<std::uint16_t>(server.dnsPort());
    // The answer must come over DNS: the HTTP transport is pointed at a closed port.
    nqx3_private_http_port_string = ":1";

    char pattern[] = "/tmp/facade-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string cache = pattern;

    ZTKNQXInterface facade(makeNQXServiceLibrary(), {"nqx.test", nullptr});
    ASSERT_EQ(
        facade.prepareAndStartNQXwithCacheDirectory(cache, {"::1"}, pl::Value(), "id-1", 2000, 2),
        0);
    EXPECT_TRUE(facade.isStarted());
    server.setRule(ruleKeyOf("192.0.2.7", 2), testserver::Rule{"wipv6"});

    std::uint32_t queryId = 0;
    const std::string address = "192.0.2.7";
    ASSERT_EQ(facade.submitQuery(false, &address, &queryId), 0);
    std::string answer;
    int code = PMV_RETURN_IN_PROGRESS;
    tavrel::testing::eventually([&] {
        code = facade.checkQueryResultFor(queryId, &answer);
        return code != PMV_RETURN_IN_PROGRESS;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(answer, "wipv6");
    bool askedOverDns = false;
    for (const testserver::QueryRecord& query : server.queries()) {
        askedOverDns = askedOverDns || query.transport == "dns";
    }
    EXPECT_TRUE(askedOverDns);

    facade.shutdown();
    EXPECT_FALSE(facade.isStarted());
    server.stop();
    std::filesystem::remove_all(cache);
}

} // namespace
} // namespace tavrel
