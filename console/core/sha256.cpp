/*
 * Computes SHA-256 digests as lower-case hex through OpenSSL's EVP interface. Sha256 keeps one
 * digest context and an ok_ flag that stays false after any failed step, so hex() then returns
 * empty. file_sha256 opens the path and passes the descriptor to descriptor_sha256, which hashes
 * each chunk it reads and then hands it to the optional copy callback.
 */
#include "core/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

#include "posix_io.h"

void Sha256::Free::operator()(evp_md_ctx_st *context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    // A null context or a failed init leaves ok_ false, so update() never touches the context.
    ok_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

void Sha256::update(const void *data, std::size_t size) {
    ok_ = ok_ && EVP_DigestUpdate(context_.get(), data, size) == 1;
}

std::string Sha256::hex() const {
    if (!ok_) return "";
    // The running context stays open for more bytes: finish a copy of it.
    std::unique_ptr<evp_md_ctx_st, Free> copy(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context_.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), digest, &size) != 1)
        return "";
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        // High nibble first: 0x3c becomes "3c", so 32 digest bytes give 64 characters.
        text.push_back(kDigits[digest[i] >> 4]);
        text.push_back(kDigits[digest[i] & 0x0f]);
    }
    return text;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    return hash.hex();
}

std::optional<std::string> descriptor_sha256(int fd, int &error, const std::function<bool(std::string_view)> &copy) {
    error = 0;
    Sha256 hash;
    char buffer[65536];
    for (;;) {
        const ssize_t n = posix_io::retry_on_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
        if (n < 0) {
            error = errno;
            return std::nullopt;
        }
        // A zero-byte read ends the loop; an empty file is hashed as no bytes.
        if (n == 0) break;
        hash.update(buffer, static_cast<std::size_t>(n));
        if (copy && !copy(std::string_view(buffer, static_cast<std::size_t>(n)))) {
            // A callback that fails without setting errno is still reported, as EIO.
            error = errno != 0 ? errno : EIO;
            return std::nullopt;
        }
    }
    std::string hex = hash.hex();
    if (hex.empty()) {
        // Empty hex comes only from a failed digest step.
        error = ENOMEM;
        return std::nullopt;
    }
    return hex;
}

std::optional<std::string> file_sha256(const std::string &directory, const std::string &name, int &error,
                                       const std::function<bool(std::string_view)> &copy) {
    // An empty directory leaves the name to resolve from the current directory.
    const std::string path = directory.empty() ? name : directory + "/" + name;
    posix_io::UniqueFd file(posix_io::retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!file) {
        error = errno;
        return std::nullopt;
    }
    return descriptor_sha256(file.get(), error, copy);
}
