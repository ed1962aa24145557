// Decides one on-access alert for the user it runs as and prints the outcome: "shown", "seen" or
// "not for user". Argument: the path of the threat's file.
#include "uiserver/alert_texts.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: uiserver_alert_probe <file>\n");
        return 2;
    }
    using namespace tavrel;
    using namespace tavrel::uiserver;
    pl::Dictionary component{{"FilePath", pl::Value(argv[1])}};
    pl::Dictionary threat{{"ThreatId", pl::Value(std::uint64_t{7})},
                          {"ThreatName", pl::Value("Probe")},
                          {"ThreatComponents", pl::Value(pl::Array{pl::Value(component)})}};
    ThreatAlertState state;
    switch (state.displayAlertForThreat(threat).outcome) {
    case ThreatAlertState::Outcome::Show:
        std::puts("shown");
        break;
    case ThreatAlertState::Outcome::AlreadySeen:
        std::puts("seen");
        break;
    case ThreatAlertState::Outcome::NotForUser:
        std::puts("not for user");
        break;
    }
    return 0;
}
