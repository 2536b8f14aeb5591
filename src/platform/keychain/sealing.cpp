// The keychain's keys and sealed items: the password's key derivation, the
// secret key wrapped under it, and item data sealed to the public key with
// the item's identity in front.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/big_endian.h"
#include "platform/keychain/internal.h"

namespace tulvane::platform {

namespace {

std::size_t identity_length(std::string_view service, std::string_view account) noexcept {
    return 12 + service.size() + account.size();
}

void put_identity(unsigned char* out, ItemClass item_class, std::string_view service,
                  std::string_view account) noexcept {
    put_big_endian(out, item_class, 4);
    put_big_endian(out + 4, static_cast<std::uint32_t>(service.size()), 4);
    if (!service.empty()) std::memcpy(out + 8, service.data(), service.size());
    out += 8 + service.size();
    put_big_endian(out, static_cast<std::uint32_t>(account.size()), 4);
    if (!account.empty()) std::memcpy(out + 4, account.data(), account.size());
}

bool kdf_limits(KdfPreset preset, unsigned long long& opslimit, std::size_t& memlimit) noexcept {
    switch (preset) {
        case KdfPreset::interactive:
            opslimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
            memlimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;
            return true;
        case KdfPreset::moderate:
            opslimit = crypto_pwhash_OPSLIMIT_MODERATE;
            memlimit = crypto_pwhash_MEMLIMIT_MODERATE;
            return true;
        case KdfPreset::sensitive:
            opslimit = crypto_pwhash_OPSLIMIT_SENSITIVE;
            memlimit = crypto_pwhash_MEMLIMIT_SENSITIVE;
            return true;
    }
    return false;
}

// The key that wraps the secret key: allocate when Argon2id finds no memory.
Status derive_wrap_key(const KdfParameters& kdf, const char* password, std::size_t length,
                       unsigned char* key) noexcept {
    errno = 0;
    if (crypto_pwhash(key, crypto_aead_xchacha20poly1305_ietf_KEYBYTES, password, length,
                      kdf.salt.data(), kdf.opslimit, kdf.memlimit, kdf.algorithm) != 0) {
        return errno == ENOMEM || errno == 0 ? status::allocate : status::internal_component;
    }
    return status::success;
}

}  // namespace

namespace {

// The small secrets (keys, a password's short copies, the data of a small
// item) share one guarded block, made at the first: sodium_malloc maps,
// guards and locks pages of its own for every block, tens of microseconds
// each, and a trusted read took three for its keys alone. The shared block
// has what each had, guard pages around it, locked in memory, kept out of
// core dumps; a slot is wiped when it is released. What does not fit gets a
// block of its own, as before. The system is single-threaded.
constexpr std::size_t slot_size = 128;
constexpr std::size_t slot_count = 32;
static_assert(slot_count <= 32, "one bit of used_slots a slot");

unsigned char* shared_block = nullptr;
std::uint32_t used_slots = 0;

unsigned char* shared_slot(std::size_t size) noexcept {
    if (size > slot_size) return nullptr;
    if (shared_block == nullptr) {
        shared_block = static_cast<unsigned char*>(sodium_malloc(slot_size * slot_count));
        if (shared_block == nullptr) return nullptr;
    }
    for (std::size_t i = 0; i < slot_count; ++i) {
        if ((used_slots & (1u << i)) == 0) {
            used_slots |= 1u << i;
            return shared_block + i * slot_size;
        }
    }
    return nullptr;
}

bool release_shared_slot(void* p) noexcept {
    if (shared_block == nullptr) return false;
    const auto start = reinterpret_cast<std::uintptr_t>(shared_block);
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    if (address < start || address >= start + slot_size * slot_count) return false;
    const std::size_t i = (address - start) / slot_size;
    sodium_memzero(shared_block + i * slot_size, slot_size);
    used_slots &= ~(1u << i);
    return true;
}

}  // namespace

void SecretFree::operator()(void* p) const noexcept {
    if (p != nullptr && !release_shared_slot(p)) sodium_free(p);
}

SecretBytes secret_bytes(std::size_t size) noexcept {
    // sodium_malloc(0) still hands out a guarded block; one byte keeps the
    // pointer meaningful for every caller.
    if (size == 0) size = 1;
    if (unsigned char* slot = shared_slot(size)) return SecretBytes(slot);
    return SecretBytes(static_cast<unsigned char*>(sodium_malloc(size)));
}

Status make_key_material(std::span<const char> password, KdfPreset preset, NewKeyMaterial& out) {
    out.kdf.algorithm = crypto_pwhash_ALG_ARGON2ID13;
    if (!kdf_limits(preset, out.kdf.opslimit, out.kdf.memlimit)) return status::internal_component;
    SecretBytes secret_key = secret_bytes(crypto_box_SECRETKEYBYTES);
    if (!secret_key) return status::allocate;
    if (crypto_box_keypair(out.public_key.data(), secret_key.get()) != 0) {
        return status::internal_component;
    }
    return wrap_secret_key(secret_key.get(), out.public_key, password, out.kdf, out.wrap_nonce,
                           out.wrapped_secret_key);
}

Status wrap_secret_key(const unsigned char* secret_key, const PublicKey& public_key,
                       std::span<const char> password, KdfParameters& kdf, WrapNonce& nonce,
                       WrappedKey& wrapped) {
    randombytes_buf(kdf.salt.data(), kdf.salt.size());
    randombytes_buf(nonce.data(), nonce.size());
    SecretBytes key = secret_bytes(crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
    if (!key) return status::allocate;
    const Status result = derive_wrap_key(kdf, password.data(), password.size(), key.get());
    if (result != status::success) return result;
    crypto_aead_xchacha20poly1305_ietf_encrypt(wrapped.data(), nullptr, secret_key,
                                               crypto_box_SECRETKEYBYTES, public_key.data(),
                                               public_key.size(), nullptr, nonce.data(), key.get());
    return status::success;
}

bool is_key_pair(const unsigned char* secret_key, const PublicKey& public_key) noexcept {
    PublicKey derived{};
    return crypto_scalarmult_base(derived.data(), secret_key) == 0 &&
           sodium_memcmp(derived.data(), public_key.data(), derived.size()) == 0;
}

Status seal(const KeychainFile& file, ItemClass item_class, std::string_view service,
            std::string_view account, std::uint32_t length, const void* data, std::string& out) {
    const Status checked = check_public_key(file);
    if (checked != status::success) return checked;
    return seal_to(file.public_key, item_class, service, account, length, data, out);
}

// The sealed box of identity and data; the plaintext lives only in wiped
// memory.
Status seal_to(const PublicKey& public_key, ItemClass item_class, std::string_view service,
               std::string_view account, std::uint32_t length, const void* data, std::string& out) {
    const std::size_t prefix = identity_length(service, account);
    const std::size_t plain_length = prefix + length;
    SecretBytes plain = secret_bytes(plain_length);
    if (!plain) return status::allocate;
    put_identity(plain.get(), item_class, service, account);
    if (length > 0) std::memcpy(plain.get() + prefix, data, length);
    out.resize(plain_length + crypto_box_SEALBYTES);
    if (crypto_box_seal(reinterpret_cast<unsigned char*>(out.data()), plain.get(), plain_length,
                        public_key.data()) != 0) {
        return status::internal_component;
    }
    return status::success;
}

// The secret key, opened with the password: auth_failed when the password
// does not open it, allocate when Argon2id finds no memory.
Status unwrap_secret_key(const KeychainFile& file, const char* password, std::size_t length,
                         SecretBytes& out) {
    SecretBytes key = secret_bytes(crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
    SecretBytes secret_key = secret_bytes(crypto_box_SECRETKEYBYTES);
    if (!key || !secret_key) return status::allocate;
    const Status result = derive_wrap_key(file.kdf, password, length, key.get());
    if (result != status::success) return result;
    unsigned long long opened_length = 0;
    const int opened = crypto_aead_xchacha20poly1305_ietf_decrypt(
        secret_key.get(), &opened_length, nullptr, file.wrapped_secret_key.data(),
        file.wrapped_secret_key.size(), file.public_key.data(), file.public_key.size(),
        file.wrap_nonce.data(), key.get());
    key.reset();
    if (opened != 0 || opened_length != crypto_box_SECRETKEYBYTES) return status::auth_failed;
    out = std::move(secret_key);
    return status::success;
}

// Opens a sealed item into a block of its own for free_content.
Status unseal(const KeychainFile& file, const ItemObject& item, const std::string& sealed,
              const unsigned char* secret_key, std::uint32_t& length, void*& data) {
    if (sealed.size() < crypto_box_SEALBYTES) return status::decode;
    const std::size_t plain_length = sealed.size() - crypto_box_SEALBYTES;
    SecretBytes plain = secret_bytes(plain_length);
    if (!plain) return status::allocate;
    if (crypto_box_seal_open(plain.get(), reinterpret_cast<const unsigned char*>(sealed.data()),
                             sealed.size(), file.public_key.data(), secret_key) != 0) {
        return status::decode;
    }
    const std::size_t prefix = identity_length(item.service, item.account);
    if (plain_length < prefix || plain_length - prefix > UINT32_MAX) return status::decode;
    // The identity is the row's own attributes, kept in the clear: it needs
    // no guarded block of its own, whose pages cost system calls.
    std::vector<unsigned char> expected(prefix);
    put_identity(expected.data(), item.item_class, item.service, item.account);
    if (sodium_memcmp(plain.get(), expected.data(), prefix) != 0) return status::decode;

    // The data moves to the front of the block it was opened into: a store
    // is held once in the clear, not twice. free_content frees the block by
    // its own recorded size.
    const std::size_t data_length = plain_length - prefix;
    if (data_length > 0) std::memmove(plain.get(), plain.get() + prefix, data_length);
    sodium_memzero(plain.get() + data_length, prefix);
    length = static_cast<std::uint32_t>(data_length);
    data = plain.release();
    return status::success;
}

namespace {

// The MAC of a row that only the secret key's holder can make: its kind and
// fields, each preceded by its length, under a key of its own derived from
// the secret key.
// The subkey lives on the stack, like the hash state keyed with it, and
// both are wiped before return.
RowMac row_mac(const unsigned char* secret_key, std::initializer_list<std::string_view> fields) {
    std::array<unsigned char, crypto_generichash_KEYBYTES> key;
    RowMac mac{};
    static_assert(crypto_kdf_KEYBYTES == crypto_box_SECRETKEYBYTES);
    crypto_kdf_derive_from_key(key.data(), key.size(), row_mac_subkey, row_mac_context, secret_key);
    crypto_generichash_state state;
    crypto_generichash_init(&state, key.data(), key.size(), mac.size());
    sodium_memzero(key.data(), key.size());
    for (const std::string_view field : fields) {
        unsigned char length[4];
        put_big_endian(length, static_cast<std::uint32_t>(field.size()), 4);
        crypto_generichash_update(&state, length, sizeof length);
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(field.data()),
                                  field.size());
    }
    crypto_generichash_final(&state, mac.data(), mac.size());
    sodium_memzero(&state, sizeof state);
    return mac;
}

}  // namespace

bool row_mac_matches(const RowMac& expected, const std::optional<RowMac>& stored) noexcept {
    return stored && sodium_memcmp(expected.data(), stored->data(), expected.size()) == 0;
}

RowMac setting_mac(const unsigned char* secret_key, std::string_view name, std::int64_t value) {
    return row_mac(secret_key,
                   {"setting", name, big_endian_bytes(static_cast<std::uint64_t>(value), 8)});
}

RowMac trusted_application_mac(const unsigned char* secret_key, ItemClass item_class,
                               std::string_view service, std::string_view account,
                               std::string_view path, const application::Digest& digest) {
    const std::string_view digest_bytes(reinterpret_cast<const char*>(digest.data()),
                                        digest.size());
    return row_mac(secret_key, {"trusted", big_endian_bytes(item_class, 4), service, account, path,
                                digest_bytes});
}

}  // namespace tulvane::platform
