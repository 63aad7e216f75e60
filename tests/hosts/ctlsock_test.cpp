// Port texts of the control channel's options: decimal numbers 0..65535 and
// service names are taken; anything else is refused with one line naming
// the program and the text, never handed to getaddrinfo (which reads a
// number modulo 65536 and an empty text as port 0).
#include <gtest/gtest.h>

#include <string>

#include "hosts/common/ctlsock.h"

namespace {

TEST(PortFits, NumbersInRangeAndNamesOnly) {
    struct Case {
        const char *port;
        const char *refusal;  // nullptr: taken
    } cases[] = {
        {"0", nullptr},
        {"9080", nullptr},
        {"65535", nullptr},
        {"00080", nullptr},
        {"http", nullptr},
        {"65536", "qarel-x: port 65536 outside 0..65535\n"},
        {"99999", "qarel-x: port 99999 outside 0..65535\n"},
        {"4294967376", "qarel-x: port 4294967376 outside 0..65535\n"},
        {"-1", "qarel-x: port '-1' is not a number from 0 to 65535\n"},
        {"+80", "qarel-x: port '+80' is not a number from 0 to 65535\n"},
        {"0x10", "qarel-x: port '0x10' is not a number from 0 to 65535\n"},
        {"9a", "qarel-x: port '9a' is not a number from 0 to 65535\n"},
        {" 80", "qarel-x: port ' 80' is not a number from 0 to 65535\n"},
        {"", "qarel-x: port '' is not a number from 0 to 65535\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("port '") + c.port + "'");
        testing::internal::CaptureStderr();
        bool fits = ctlsock::portFits("qarel-x", c.port);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(fits, c.refusal == nullptr);
        EXPECT_EQ(err, c.refusal == nullptr ? "" : c.refusal);
    }
}

}  // namespace
