// sha256.h - the one SHA-256 of the console (OpenSSL's EVP), for the audit
// trail's checksums, in memory and of files.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

// An incremental SHA-256. libcrypto fails only without memory; hex() is
// then empty and the caller reports it.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void update(const void *data, std::size_t size);
    // The digest of everything so far as 64 lower-case hex digits; the
    // hash can go on afterwards.
    std::string hex() const;

private:
    struct Free {
        void operator()(evp_md_ctx_st *context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> context_;
    bool ok_ = false;
};

// SHA-256 of bytes in memory.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of the file `name` in `directory` ("" is the current one), read
// to its end; every chunk read also goes to `copy` when given (a copy made
// while hashing: false from it stops with its errno). nullopt with `error`
// (an errno value) when the file cannot be read or the copy failed.
std::optional<std::string> file_sha256(const std::string &directory, const std::string &name, int &error,
                                       const std::function<bool(std::string_view)> &copy = {});
// The same on an open descriptor, from its current offset.
std::optional<std::string> descriptor_sha256(int fd, int &error,
                                             const std::function<bool(std::string_view)> &copy = {});
