/*
 * Tests the strict parsing in poll::read_answer and poll::read_chat_answer, the byte limit in
 * poll::token, and how a poll::Thread is drawn from an item and written as JSON. Both readers
 * return an expected-like value whose error carries a text. Every test feeds JSON text straight in
 * and checks either the fields read or a rejection.
 */
#include "poll/records.h"

#include <gtest/gtest.h>

namespace {

// An answer around one item whose fields are `item` (a JSON object's inside).
std::string answer_with(const std::string& item) {
  // Wraps the item fields in the smallest answer read_answer accepts: now, preview and a
  // one-element items array.
  return R"({"now":1700000000000,"preview":true,"items":[{)" + item + "}]}";
}
// Holds account, id, from, subject and split; the rejection cases below show that from and split
// are required.
const std::string BASE_ITEM = R"("account":"a","id":"1","from":"F","subject":"S","split":"Main")";

TEST(PollRecords, ReadsAFullAnswer) {
  // Unknown keys at the top level and inside items are ignored, even a null one, and surrounding
  // whitespace is accepted; now may be negative.
  auto a = poll::read_answer(R"( {"now":-5,"preview":false,"failed":["x","y"],"extra":{"k":[1]},
    "items":[{"account":"acc","id":"m1","threadId":"t1","from":"Ann","subject":"Hi","snippet":"sn",
              "split":"Main","act":"A","rep":"R","ra":"RA","tr":"T","wide":true,"badge":false,"zz":null}]} )");
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->now, -5);
  EXPECT_FALSE(a->preview);
  EXPECT_EQ(a->failed, (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(a->items.size(), 1u);
  const auto& i = a->items[0];
  // key() joins account and id with a colon.
  EXPECT_EQ(i.key(), "acc:m1");
  EXPECT_EQ(i.threadId, "t1");
  EXPECT_EQ(i.snippet, "sn");
  EXPECT_EQ(i.split, "Main");
  EXPECT_EQ(i.act, "A");
  EXPECT_EQ(i.rep, "R");
  EXPECT_EQ(i.ra, "RA");
  EXPECT_EQ(i.tr, "T");
  EXPECT_TRUE(i.wide);
  EXPECT_FALSE(i.badge);
}

TEST(PollRecords, DefaultsAndAbsentOptionals) {
  // An explicit null for act reads as absent, unlike a null threadId, snippet or wide, which are
  // rejected below.
  auto a = poll::read_answer(answer_with(BASE_ITEM + R"(,"act":null)"));
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_TRUE(a->failed.empty());
  const auto& i = a->items[0];
  // A missing threadId or snippet defaults to empty, wide to false and badge to true.
  EXPECT_EQ(i.threadId, "");
  EXPECT_EQ(i.snippet, "");
  EXPECT_FALSE(i.act);
  EXPECT_FALSE(i.rep);
  EXPECT_FALSE(i.wide);
  EXPECT_TRUE(i.badge);
  // With an empty threadId and no act, the item yields no Thread.
  EXPECT_FALSE(poll::Thread::of(i));
}

TEST(PollRecords, RejectedAnswers) {
  // now must be an integer literal within int64 (no exponent, fraction or string), preview must be
  // a boolean, and failed, when present, must be an array of strings. Duplicate keys at any level,
  // trailing content, a leading byte-order mark and empty text are all refused.
  const std::pair<const char*, std::string> cases[] = {
      {"no now", R"({"preview":true,"items":[]})"},
      {"no preview", R"({"now":1,"items":[]})"},
      {"no items", R"({"now":1,"preview":true})"},
      {"now with exponent", R"({"now":1.7e12,"preview":true,"items":[]})"},
      {"now with fraction", R"({"now":1.0,"preview":true,"items":[]})"},
      {"now above int64", R"({"now":9223372036854775808,"preview":true,"items":[]})"},
      {"now as text", R"({"now":"1","preview":true,"items":[]})"},
      {"preview as number", R"({"now":1,"preview":1,"items":[]})"},
      {"failed null", R"({"now":1,"preview":true,"items":[],"failed":null})"},
      {"failed holds a number", R"({"now":1,"preview":true,"items":[],"failed":[1]})"},
      {"duplicate key", R"({"now":1,"now":2,"preview":true,"items":[]})"},
      {"duplicate key in an item", answer_with(BASE_ITEM + R"(,"id":"2")")},
      {"trailing value", R"({"now":1,"preview":true,"items":[]} {})"},
      {"trailing junk", R"({"now":1,"preview":true,"items":[]}x)"},
      {"byte-order mark", "\xEF\xBB\xBF" R"({"now":1,"preview":true,"items":[]})"},
      {"not an object", R"([])"},
      {"item without from", answer_with(R"("account":"a","id":"1","subject":"S","split":"M")")},
      {"item without split", answer_with(R"("account":"a","id":"1","from":"F","subject":"S")")},
      {"threadId null", answer_with(BASE_ITEM + R"(,"threadId":null)")},
      {"snippet null", answer_with(BASE_ITEM + R"(,"snippet":null)")},
      {"wide null", answer_with(BASE_ITEM + R"(,"wide":null)")},
      {"act a number", answer_with(BASE_ITEM + R"(,"act":5)")},
      {"item not an object", R"({"now":1,"preview":true,"items":[1]})"},
      {"empty text", ""},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(poll::read_answer(text)) << name;
}

TEST(PollRecords, ChatAnswer) {
  // lastAt may be a number, null or missing, and peer may carry extra keys.
  auto a = poll::read_chat_answer(R"({"conversations":[
      {"id":"c1","kind":"dm","state":"request","unread":2,"muted":false,"lastAt":5,"peer":{"name":"P"}},
      {"id":"c2","kind":"group","state":"x","unread":0,"muted":true,"lastAt":null,"peer":{"name":""}},
      {"id":"c3","kind":"dm","state":"x","unread":0,"muted":true,"peer":{"name":"","x":1}}]})");
  ASSERT_TRUE(a) << a.error().text;
  ASSERT_EQ(a->conversations.size(), 3u);
  EXPECT_EQ(a->conversations[0].lastAt, 5);
  EXPECT_EQ(a->conversations[0].peer.name, "P");
  EXPECT_EQ(a->conversations[0].unread, 2);
  EXPECT_FALSE(a->conversations[1].lastAt);
  EXPECT_FALSE(a->conversations[2].lastAt);

  // Rejected in turn: no conversations, no peer, a fractional unread, a peer without name, and a
  // lastAt written with an exponent.
  const char* bad[] = {
      R"({})",
      R"({"conversations":[{"id":"c","kind":"dm","state":"x","unread":1,"muted":false}]})",
      R"({"conversations":[{"id":"c","kind":"dm","state":"x","unread":1.5,"muted":false,"peer":{"name":""}}]})",
      R"({"conversations":[{"id":"c","kind":"dm","state":"x","unread":1,"muted":false,"peer":{}}]})",
      R"({"conversations":[{"id":"c","kind":"dm","state":"x","unread":1,"muted":false,"lastAt":1e3,"peer":{"name":""}}]})",
  };
  for (const char* text : bad) EXPECT_FALSE(poll::read_chat_answer(text)) << text;
}

TEST(PollRecords, TokenLengthInBytes) {
  // The limit is 800 bytes inclusive, counted in bytes rather than characters.
  EXPECT_EQ(poll::token(std::string(800, 'a')), std::string(800, 'a'));
  EXPECT_FALSE(poll::token(std::string(801, 'a')));
  // Empty and absent tokens are refused as well.
  EXPECT_FALSE(poll::token(std::string()));
  EXPECT_FALSE(poll::token(std::nullopt));
  std::string two_byte;
  for (int i = 0; i < 800; ++i) two_byte += "\xC3\xA9";  // 800 characters, 1600 bytes
  EXPECT_FALSE(poll::token(two_byte));

  // act values of 800 and 801 bytes both parse; the length limit applies only when a Thread is
  // drawn from the item.
  auto act_800 = poll::read_answer(answer_with(BASE_ITEM + R"(,"threadId":"t","act":")" +
                                               std::string(800, 'k') + "\""));
  auto act_801 = poll::read_answer(answer_with(BASE_ITEM + R"(,"threadId":"t","act":")" +
                                               std::string(801, 'k') + "\""));
  ASSERT_TRUE(act_800 && act_801);
  EXPECT_TRUE(poll::Thread::of(act_800->items[0]));
  // When the only action token is too long, no Thread is drawn even though threadId is set.
  EXPECT_FALSE(poll::Thread::of(act_801->items[0]));
}

TEST(PollRecords, ThreadOfAnItem) {
  poll::Item item;
  item.account = "acc";
  item.threadId = "t";
  item.act = "A";
  item.rep = std::string(801, 'r');  // invalid: dropped alone
  item.ra = "";                      // invalid
  item.tr = "T";
  item.wide = true;
  // Each action token is checked on its own: an invalid one becomes nullopt while the valid ones
  // stay.
  auto t = poll::Thread::of(item);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (poll::Thread{"acc", "t", "A", std::nullopt, std::nullopt, "T", false}));

  // An empty threadId alone is enough to yield no Thread, even with valid tokens.
  item.threadId = "";
  EXPECT_FALSE(poll::Thread::of(item));
}

TEST(PollRecords, ThreadJsonByteExact) {
  // Absent tokens are left out, the keys keep a fixed order (account, threadId, act, rep, ra, tr,
  // all), and the last field is written as "all".
  EXPECT_EQ((poll::Thread{"acc", "t1", "A", std::nullopt, "RA", std::nullopt, true}).to_json(),
            R"({"account":"acc","threadId":"t1","act":"A","ra":"RA","all":true})");
  // Quotes and newlines are escaped, while non-ASCII UTF-8 bytes are written through unescaped.
  EXPECT_EQ((poll::Thread{"a\"b", "t\n", "\xC3\xA9", "R", "RA", "T", false}).to_json(),
            "{\"account\":\"a\\\"b\",\"threadId\":\"t\\n\",\"act\":\"\xC3\xA9\",\"rep\":\"R\","
            "\"ra\":\"RA\",\"tr\":\"T\",\"all\":false}");
}

}  // namespace
