// Known-answer tests against the published Noise vectors (public domain) for
// Noise_XX_25519_ChaChaPoly_BLAKE2b and Noise_IK_25519_ChaChaPoly_BLAKE2b: every handshake
// message from both roles, the handshake hash, and the transport messages under the split keys.
// The IK vector runs the shared pattern machinery with X25519 plugged in.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "common/hex.h"
#include "secure/noise_test_hook.h"

namespace corvane {
namespace {

// One message of a vector, both fields in hex. For handshake messages, ciphertext is the whole
// wire message, including any keys sent with the payload; for transport messages it is the
// encrypted payload and its tag.
struct VectorMessage {
  const char* payload;
  const char* ciphertext;
};

// Holds the fixed inputs of both roles and the expected outputs. Static and ephemeral entries are
// secret keys, except init_remote_static, which is the responder's public key and is null where
// the initiator does not start with it.
struct Vector {
  const char* protocol_name;
  const char* prologue;
  const char* init_static;
  const char* init_ephemeral;
  const char* init_remote_static;  // IK only
  const char* resp_static;
  const char* resp_ephemeral;
  const char* handshake_hash;
  // Splits messages[]: entries below this index are handshake messages and the rest, up to six,
  // are transport messages.
  int handshake_messages;
  VectorMessage messages[6];
};

// Two handshake messages leave four transport messages, two in each direction. Adjacent string
// literals join into one, so the line breaks inside the long hex values have no effect.
const Vector kIK = {
    "Noise_IK_25519_ChaChaPoly_BLAKE2b",
    "4a6f686e2047616c74",
    "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1",
    "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a",
    "31e0303fd6418d2f8c0e78b91f22e8caed0fbe48656dcf4767e4834f701b8f62",
    "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893",
    "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b",
    "1c8fa891cb414fedba6daa7c6f4ae0a6d98e5f9768cc9cecd27e805614943ee9c8a1b27fbfb76dc197255c8aa69f6b4285c423840b8bedf45e"
    "652ca64f797d81",
    2,
    {
        {"4c756477696720766f6e204d69736573",
         "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c7944ba83a447b38c83e327ad936929812f624884847b7831e"
         "95e"
         "197b2f797088efdd2f88f1db7e1fb0e99c64419097af91cee64e470f4b6fcd9298ce0b56fe20f86e13bf70439c538e3602a7127af71a2"
         "9c"
         "c"},
        {"4d757272617920526f746862617264",
         "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f1448088439f069b267a06b3de3ecb1043bcb098e9af91d9c64748d"
         "998"
         "c7b47890871571"},
        {"462e20412e20486179656b", "cd54383060e7a28434cca27fb1cc524cfbabeb18181589df219d07"},
        {"4361726c204d656e676572", "a856d3bf0246bfc476c655009cd1ed677b8dcc5b349ae8ef2a05f2"},
        {"4a65616e2d426170746973746520536179", "49063084b2c51f098337cb8a13739ac848f907e67cfb2cc8a8b60586467aa02fc7"},
        {"457567656e2042f6686d20766f6e2042617765726b",
         "8b9709d23b47e4639df7678d7a21741eba4ef1e9c60383001c7435549c20f9d56f30e935d3"},
    },
};

// Three handshake messages leave three transport messages, the first of them from the responder.
// init_remote_static is null because the initiator learns the responder's key from the second
// handshake message.
const Vector kXX = {
    "Noise_XX_25519_ChaChaPoly_BLAKE2b",
    "4a6f686e2047616c74",
    "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1",
    "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a",
    nullptr,
    "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893",
    "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b",
    "8cf47d7b3cb5804c0109d48e8bcdbee2cbb65687d8ea2c92994ca361fb86151ad93627b98936cbb32de56e8abb21def3925011ac3e35db9cbe"
    "ea73ab9a4392c2",
    3,
    {
        {"4c756477696720766f6e204d69736573",
         "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d69736573"},
        {"4d757272617920526f746862617264",
         "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f1448088430505b6745ce64a5f33f0e8e3b83f11ce8802bca507f4f"
         "2d8"
         "b564dbe277e1966116e132faa2dfd70b8b077b9f94b913df5056ae1319469b824a98d54bbaa82c325595587064f978c4b6d104f7596e6"
         "f"},
        {"462e20412e20486179656b",
         "99579e1c1ee15e422a57ddd6b16d37087b17558e8369c18991b4b2ca3a824abf904cdcf5458b5431a75af034ca9e9b982de039eaaf156"
         "775"
         "e2d580cd4e5ebae89c3f8cb2594b556d8a8169"},
        {"4361726c204d656e676572", "fc56eea290b3f3a21aac0c70cd5787b5ee99be37d2f4d751329b55"},
        {"4a65616e2d426170746973746520536179", "bb31c9da10d5639a4cdb88a12f5c61de41bbc7df09bf75d94f8184fe4157f5c68f"},
        {"457567656e2042f6686d20766f6e2042617765726b",
         "f6199cadb152fb27f82be0a0891ec76a33598ae92a46cab2fb5a8ed5bf48b7f267f8370af7"},
    },
};

std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  // Uses EXPECT because a function that returns a value cannot use ASSERT; on bad text the test is
  // marked failed and goes on with whatever out holds.
  EXPECT_TRUE(from_hex(text, &out)) << text;
  return out;
}

// The temporary vector from hex lives until the end of the full expression, so the pointer stays
// valid for the whole from_secret call.
X25519KeyPair pair_of(const char* secret_hex) { return X25519KeyPair::from_secret(hex(secret_hex).data()); }

// Replaces the random ephemeral key with the vector's, without which the ciphertexts could not
// match. Dh is deduced from the handshake object, so one helper serves both patterns; both tests
// call it after init and before the first message.
template <class Dh>
void fix_ephemeral(NoiseHandshakeState<Dh>& hs, const char* secret_hex) {
  const X25519KeyPair e = pair_of(secret_hex);
  NoiseTestHook::set_ephemeral(hs, e.public_key, e.secret_key);
}

// Transport messages: the vector's ChaChaPoly cipher states after Split (empty AD, nonce from 0).
std::vector<uint8_t> transport_encrypt(const uint8_t* key, uint64_t n, const std::vector<uint8_t>& plain) {
  // The 12-byte nonce is four zero bytes and then the 64-bit counter, low byte first: n = 1 sets
  // only nonce[4] to 1, and n = 258 sets nonce[4] to 2 and nonce[5] to 1.
  uint8_t nonce[12] = {};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  // The 16 extra bytes hold the authentication tag, so the size is known in advance and len is not
  // needed afterwards.
  std::vector<uint8_t> out(plain.size() + 16);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), nullptr, 0, nullptr, nonce,
                                            key);
  return out;
}

// Plays both roles through the vector; `ini` and `res` are initialised with the vector's keys.
template <class Hs>
void run_vector(const Vector& v, Hs& ini, Hs& res) {
  for (int i = 0; i < v.handshake_messages; ++i) {
    // Even messages come from the initiator and odd ones from the responder; the transport loop
    // below keeps the same rule.
    Hs& sender = i % 2 == 0 ? ini : res;
    Hs& receiver = i % 2 == 0 ? res : ini;
    const std::vector<uint8_t> payload = hex(v.messages[i].payload);
    const std::vector<uint8_t> wire = sender.write_message(payload);
    EXPECT_EQ(to_hex(wire), v.messages[i].ciphertext) << "handshake message " << i;
    EXPECT_EQ(receiver.read_message(wire), payload) << "handshake message " << i;
  }
  // A failed ASSERT leaves only this function, so the calling test still runs the checks that
  // follow it.
  ASSERT_TRUE(ini.complete());
  ASSERT_TRUE(res.complete());
  EXPECT_EQ(to_hex(ini.handshake_hash(), 64), v.handshake_hash);
  EXPECT_EQ(to_hex(res.handshake_hash(), 64), v.handshake_hash);
  EXPECT_EQ(to_hex(ini.send_key(), 32), to_hex(res.receive_key(), 32));
  EXPECT_EQ(to_hex(ini.receive_key(), 32), to_hex(res.send_key(), 32));

  // Each direction counts its own nonces from 0. In the XX vector, message 3 uses responder nonce
  // 0, message 4 initiator nonce 0 and message 5 responder nonce 1.
  uint64_t nonce[2] = {0, 0};  // initiator->responder, responder->initiator
  for (int i = v.handshake_messages; i < 6; ++i) {
    const bool from_initiator = i % 2 == 0;
    const uint8_t* key = from_initiator ? ini.send_key() : res.send_key();
    const auto wire = transport_encrypt(key, nonce[from_initiator ? 0 : 1]++, hex(v.messages[i].payload));
    EXPECT_EQ(to_hex(wire), v.messages[i].ciphertext) << "transport message " << i;
  }
}

TEST(NoiseVectors, XXMessageByMessageBothRoles) {
  const std::vector<uint8_t> prologue = hex(kXX.prologue);
  NoiseHandshake ini, res;
  NoiseTestHook::init_xx(ini, true, pair_of(kXX.init_static), prologue.data(), prologue.size());
  NoiseTestHook::init_xx(res, false, pair_of(kXX.resp_static), prologue.data(), prologue.size());
  fix_ephemeral(ini, kXX.init_ephemeral);
  fix_ephemeral(res, kXX.resp_ephemeral);
  // The name is the starting point of the handshake hash, so a different one would change the
  // later keys and tags.
  ASSERT_EQ(std::string(NoiseHandshake::kProtocolName), kXX.protocol_name);

  run_vector(kXX, ini, res);
  EXPECT_EQ(to_hex(ini.remote_static(), 32), to_hex(pair_of(kXX.resp_static).public_key, 32));
  EXPECT_EQ(to_hex(res.remote_static(), 32), to_hex(pair_of(kXX.init_static).public_key, 32));
}

TEST(NoiseVectors, IKThroughSharedMachineryWithX25519) {
  const std::vector<uint8_t> prologue = hex(kIK.prologue);
  const X25519KeyPair is = pair_of(kIK.init_static), rs = pair_of(kIK.resp_static);
  // Confirms that the vector's two records of the responder's key agree before the handshake
  // relies on them.
  ASSERT_EQ(to_hex(rs.public_key, 32), kIK.init_remote_static);
  ASSERT_EQ(NoiseIKX25519ForTest::protocol_name(), kIK.protocol_name);

  NoiseIKX25519ForTest ini, res;
  const std::vector<uint8_t> remote = hex(kIK.init_remote_static);
  NoiseTestHook::init_ik(ini, true, is.public_key, is.secret_key, prologue.data(), prologue.size(), remote.data());
  // The responder starts with no remote key; it takes the initiator's from message 1, which the
  // last check of this test confirms.
  NoiseTestHook::init_ik(res, false, rs.public_key, rs.secret_key, prologue.data(), prologue.size(), nullptr);
  fix_ephemeral(ini, kIK.init_ephemeral);
  fix_ephemeral(res, kIK.resp_ephemeral);

  run_vector(kIK, ini, res);
  EXPECT_EQ(to_hex(res.remote_static(), 32), to_hex(is.public_key, 32));
}

}  // namespace
}  // namespace corvane
