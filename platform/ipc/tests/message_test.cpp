/*
 * Tests how messages and their operands turn into property list values and back. Calls, replies
 * and exceptions go through a real frame and are decoded both from the payload in place and from
 * the whole decoded value, which must agree. Another test reuses one value for a row of calls and
 * compares each with a message built afresh. The rest spoil valid shapes one at a time and expect
 * a refusal from the decoders.
 */
#include "platform/ipc/distant_object.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/message.h"
#include "platform/plist/codec.h"

#include <gtest/gtest.h>

namespace tavrel::ipc {
namespace {

// Gives the bare payload without a frame header, which is what decodeMessagePayload reads.
std::vector<std::uint8_t> binaryList(const pl::Value& value) {
    return pl::encode(value, pl::Format::Binary).bytes.value();
}

// Through the frame codec, as on the wire; a connection reads the payload in place, which must
// give the message that decoding the whole list gives.
Message roundTrip(const Message& message) {
    FrameDecoder decoder;
    decoder.feed(encodeFrame(encodeMessage(message)).value());
    // nextPayload shows the frame's payload without taking the frame: next below still returns the
    // same one, the only one fed. The span is decoded before that call, while the frame is still
    // in the decoder.
    std::span<const std::uint8_t> payload;
    EXPECT_EQ(decoder.nextPayload(&payload), FrameDecoder::Status::Frame);
    std::string error;
    // Starts as true, so the check below passes only if the decoder itself sets it to false.
    bool notAMessage = true;
    std::optional<Message> inPlace = decodeMessagePayload(payload, &error, &notAMessage);
    EXPECT_TRUE(inPlace) << error;
    EXPECT_FALSE(notAMessage);
    pl::Value value;
    EXPECT_EQ(decoder.next(&value), FrameDecoder::Status::Frame);
    std::optional<Message> decoded = decodeMessage(std::move(value), &error);
    EXPECT_TRUE(decoded) << error;
    // The EXPECT checks do not end the function, so this keeps an empty optional from being
    // dereferenced. The caller's own checks then run against an empty message.
    if (!decoded || !inPlace) {
        return Message{};
    }
    EXPECT_EQ(encodeMessage(*inPlace), encodeMessage(*decoded));
    return *decoded;
}

// A content buffer handed to a call is moved into its arguments, never copied.
TEST(MessageTest, MovedArgumentsHoldTheBuffersTheyWereGiven) {
    pl::Data content(65536, 1);
    // The address is noted before the move. Finding the same address in the argument shows that
    // the buffer itself travelled through pl::Value and movedArguments.
    const std::uint8_t* bytes = content.data();
    Arguments arguments = movedArguments(pl::Value(std::move(content)), "http://example/");
    ASSERT_EQ(arguments.size(), 2u);
    EXPECT_EQ(arguments[0].value().ifData()->data(), bytes);
    EXPECT_EQ(arguments[1], Argument("http://example/"));
}

TEST(MessageTest, CallKeepsEveryFieldAndNilArguments) {
    Message call;
    call.kind = MessageKind::Call;
    call.sequence = 7;
    call.target = 3;
    call.selector = "setObject:forKey:sender:";
    // One operand of each form; object id 0 is a valid id and must not be taken for a missing one.
    call.arguments = {encodeOperand(Operand::nil()), encodeOperand(Operand::byCopy("key")),
                      encodeOperand(Operand::senderObject(4)),
                      encodeOperand(Operand::receiverObject(0))};
    call.token = {1, 2, 3};
    const Message decoded = roundTrip(call);
    EXPECT_EQ(decoded.kind, MessageKind::Call);
    EXPECT_EQ(decoded.sequence, 7u);
    EXPECT_EQ(decoded.target, 3u);
    EXPECT_EQ(decoded.selector, "setObject:forKey:sender:");
    EXPECT_EQ(decoded.token, (pl::Data{1, 2, 3}));
    ASSERT_EQ(decoded.arguments.size(), 4u);
    const std::vector<Operand::Kind> kinds = {Operand::Kind::Nil, Operand::Kind::Value,
                                              Operand::Kind::SenderObject,
                                              Operand::Kind::ReceiverObject};
    for (std::size_t index = 0; index < kinds.size(); ++index) {
        EXPECT_EQ(decodeOperand(decoded.arguments[index])->kind, kinds[index]) << index;
    }
    EXPECT_EQ(decodeOperand(decoded.arguments[1])->value, pl::Value("key"));
    EXPECT_EQ(decodeOperand(decoded.arguments[2])->objectId, 4u);
}

// One message reused for call after call must give each call's frame exactly as a message built
// for it alone, whatever changed between them: the selector's length, the kind, the arguments
// (their number, and the form of the operand at each place), a token that comes, goes and
// changes size.
TEST(MessageTest, AReusedCallMessageWritesEachCallAsANewOneWould) {
    struct Call {
        MessageKind kind;
        const char* selector;
        std::vector<Operand> operands;
        pl::Data token;
    };
    const pl::Data token(16, 0x5a);
    // The order matters, as each call must overwrite what the one before left. The argument counts
    // run 2, 1, 2, 0, 1, 2, 1 and the token sizes 16, 16, 16, 16, 0, 2, 16, so both shrink to
    // nothing and grow again. The last two share a selector and differ in operands and token.
    const std::vector<Call> calls = {
        {MessageKind::Call,
         "runNqxQueryJobOfType:forAddress:",
         {Operand::byCopy(2), Operand::byCopy("http://a.test/")},
         token},
        {MessageKind::Call, "scan:", {Operand::byCopy(pl::Data(1300, 7))}, token},
        {MessageKind::Call,
         "runNqxQueryJobOfType:forAddress:",
         {Operand::byCopy(1), Operand::byCopy("http://b.test/")},
         token},
        {MessageKind::OneWayCall,
         "aSelectorLongerThanAnyBeforeItSoThatItsTextMustGrow:",
         {},
         token},
        {MessageKind::Call, "noToken", {Operand::nil()}, {}},
        {MessageKind::Call, "tokenAgain:", {Operand::senderObject(9), Operand::nil()}, {1, 2}},
        {MessageKind::Call, "tokenAgain:", {Operand::receiverObject(0)}, token},
    };
    // Null at first, so the first turn also covers taking arguments from a value that holds no
    // message yet.
    pl::Value reused;
    std::uint64_t sequence = 1;
    for (const Call& call : calls) {
        SCOPED_TRACE(call.selector);
        Message alone;
        alone.kind = call.kind;
        alone.sequence = sequence;
        // Gives the targets 1, 2, 0, 1, 2, 0, 1, so the target changes with every call too.
        alone.target = sequence % 3;
        alone.selector = call.selector;
        for (const Operand& operand : call.operands) {
            alone.arguments.push_back(encodeOperand(operand));
        }
        alone.token = call.token;
        const pl::Value expected = encodeMessage(alone);

        // The steps for reuse are: take the old argument array out, fit it to the new count, write
        // each operand over its slot, then move the array back in with encodeCallMessage. Going
        // from two operands to one drops a slot; going from none to one adds a fresh null one, so
        // encodeOperandInto must cope with both used and new slots.
        pl::Array arguments = takeCallArguments(reused);
        arguments.resize(call.operands.size());
        for (std::size_t index = 0; index < call.operands.size(); ++index) {
            encodeOperandInto(call.operands[index], arguments[index]);
        }
        encodeCallMessage(call.kind, sequence, sequence % 3, call.selector, std::move(arguments),
                          call.token, reused);
        // Equality covers the keys as well: after the call without a token, nothing of the earlier
        // 16 bytes may remain.
        EXPECT_EQ(reused, expected);
        EXPECT_EQ(encodeFrame(reused), encodeFrame(expected));
        // The arguments' values go; only their empty operands stay for the next call.
        releaseCallArguments(reused);
        const pl::Array* released = reused.find("arguments")->ifArray();
        ASSERT_EQ(released->size(), call.operands.size());
        for (const pl::Value& operand : *released) {
            // Each operand keeps its single key with a null value, so the dictionary can serve the
            // next call while the content, such as the 1300 bytes of data, is let go.
            ASSERT_EQ(operand.ifDictionary()->size(), 1U);
            EXPECT_TRUE(operand.ifDictionary()->begin()->second.isNull());
        }
        EXPECT_EQ(*reused.find("selector"), pl::Value(call.selector));
        ++sequence;
    }
}

TEST(MessageTest, RepliesCarryResultOrException) {
    Message reply;
    reply.kind = MessageKind::Reply;
    reply.sequence = 9;
    // A nil result is still an operand and must be present; a reply with no result at all is
    // refused, as RefusesMalformedShapes checks.
    reply.result = encodeOperand(Operand::nil());
    const Message decodedReply = roundTrip(reply);
    EXPECT_EQ(decodedReply.kind, MessageKind::Reply);
    EXPECT_EQ(decodeOperand(decodedReply.result)->kind, Operand::Kind::Nil);

    Message failure;
    failure.kind = MessageKind::ExceptionReply;
    failure.sequence = 9;
    failure.exceptionName = "NSInvalidArgumentException";
    failure.exceptionReason = "no";
    const Message decodedFailure = roundTrip(failure);
    EXPECT_EQ(decodedFailure.exceptionName, "NSInvalidArgumentException");
    EXPECT_EQ(decodedFailure.exceptionReason, "no");
}

TEST(MessageTest, RefusesMalformedShapes) {
    // Builds the smallest valid call anew each time, so a refusal below is due to the one change
    // made by spoil and no change carries over to the next case.
    const auto call = [] {
        pl::Value value;
        value["kind"] = 1;
        value["sequence"] = 1;
        value["target"] = 0;
        value["selector"] = "echo:";
        value["arguments"] = pl::Array{};
        return value;
    };
    struct Case {
        const char* what;
        std::function<void(pl::Value&)> spoil;
    };
    const std::vector<Case> cases = {
        {"not a dictionary", [](pl::Value& value) { value = pl::Value(pl::Array{}); }},
        {"unknown kind", [](pl::Value& value) { value["kind"] = 9; }},
        {"negative sequence", [](pl::Value& value) { value["sequence"] = -1; }},
        {"no selector", [](pl::Value& value) { value.ifDictionary()->erase("selector"); }},
        {"selector not text", [](pl::Value& value) { value["selector"] = 5; }},
        {"arguments not array", [](pl::Value& value) { value["arguments"] = "x"; }},
        {"token not data", [](pl::Value& value) { value["token"] = "x"; }},
        {"reply without result", [](pl::Value& value) { value["kind"] = 3; }},
        {"exception without reason",
         [](pl::Value& value) {
             value["kind"] = 4;
             // Indexing creates the nested dictionary with a name only, so the reason is what is
             // missing.
             value["exception"]["name"] = "x";
         }},
    };
    for (const Case& test : cases) {
        pl::Value value = call();
        test.spoil(value);
        std::string error;
        EXPECT_FALSE(decodeMessage(value, &error)) << test.what;
        EXPECT_FALSE(error.empty()) << test.what;
        // Cleared so that the text left by decodeMessage cannot satisfy the check on
        // decodeMessagePayload.
        error.clear();
        bool notAMessage = false;
        EXPECT_FALSE(decodeMessagePayload(binaryList(value), &error, &notAMessage)) << test.what;
        EXPECT_FALSE(error.empty()) << test.what;
        // The flag tells a readable dictionary that is no valid message from a payload of another
        // kind. A negative sequence sets it; an array at the top does not, nor do bytes that are
        // no property list, as the end of this test shows.
        EXPECT_EQ(notAMessage, value.isDictionary()) << test.what;
    }
    // Keys of no field are read and left out.
    pl::Value withMore = call();
    // The unknown key holds a dictionary inside an array, so the in-place reader has to step over
    // nested containers and not just a single scalar.
    withMore["unknown"] = pl::Array{pl::Value(pl::Dictionary{{"deep", 1}})};
    EXPECT_TRUE(decodeMessage(withMore));
    bool notAMessage = true;
    const std::optional<Message> inPlace =
        decodeMessagePayload(binaryList(withMore), nullptr, &notAMessage);
    ASSERT_TRUE(inPlace);
    // Encoding again must give exactly the plain call, which shows that the unknown key is dropped
    // and that no token is added where none was sent.
    EXPECT_EQ(encodeMessage(*inPlace), call());
    EXPECT_FALSE(decodeMessagePayload(std::vector<std::uint8_t>{1, 2, 3}, nullptr, &notAMessage));
    EXPECT_FALSE(notAMessage);
}

TEST(MessageTest, RefusesUnknownOperandForms) {
    // An operand is a dictionary with exactly one known key. Refused here are a bare number, no
    // key, two keys, a negative object id, a nil that is not true, and an unknown key.
    const std::vector<pl::Value> operands = {
        pl::Value(5),
        pl::Value(pl::Dictionary{}),
        pl::Value(pl::Dictionary{{"value", 1}, {"nil", true}}),
        pl::Value(pl::Dictionary{{"senderObject", -1}}),
        pl::Value(pl::Dictionary{{"nil", false}}),
        pl::Value(pl::Dictionary{{"other", 1}}),
    };
    for (const pl::Value& operand : operands) {
        EXPECT_FALSE(decodeOperand(operand));
    }
}

} // namespace
} // namespace tavrel::ipc
