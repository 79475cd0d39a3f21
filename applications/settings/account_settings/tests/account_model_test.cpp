// What the account settings make of the cloud client: its status as the model's state, and the
// linked account's e-mail as the Linked screen shortens it.
#include "account_model.h"

#include <gtest/gtest.h>

TEST(AccountModel, ClientStatusesMapToThreeStates) {
    EXPECT_EQ(account_model_state_of(MqttClientStatusConnectedLinked), AccountModelStateConnectedLinked);
    EXPECT_EQ(account_model_state_of(MqttClientStatusConnectedNotLinked), AccountModelStateConnectedNotLinked);
    EXPECT_EQ(account_model_state_of(MqttClientStatusNotConnected), AccountModelStateNotConnected);
    EXPECT_EQ(account_model_state_of(MqttClientStatusError), AccountModelStateNotConnected);
}

TEST(AccountModel, ShortEmailKeepsTheFirstCharacterAndTheDomain) {
    struct Case {
        const char* email;
        const char* shown;
    };
    const Case cases[] = {
        {"ann@example.com", "a...@example.com"},
        {"a@b", "a...@b"},
        {"first.last@mail.example.org", "f...@mail.example.org"},
        {"x@y@z", "x...@y@z"},  // from the first "@" on
        {"@example.com", "@...@example.com"},
        {"\xc3\xa9lise@example.com", "\xc3\xa9...@example.com"},  // a character of two bytes stays whole
        {"no-at-sign", ""},
        {"", ""},
    };
    ZelkString* out = zelk_string_alloc_set_str("left over");
    for(const Case& c : cases) {
        account_model_short_email(c.email, out);
        EXPECT_STREQ(zelk_string_get_cstr(out), c.shown) << c.email;
    }
    zelk_string_free(out);
}
