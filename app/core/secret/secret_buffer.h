#pragma once
// Key material (roots, ECDH output, derived keys, decoded private keys) lives only in this buffer:
// its storage is zero-filled before it is freed, including the old block when it grows.

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <memory>
#include <vector>

namespace pevra {

namespace secret_detail {
void secureZero(void *data, std::size_t size) noexcept;

template <typename T>
struct CleansingAllocator {
    using value_type = T;
    CleansingAllocator() noexcept = default;
    template <typename U>
    CleansingAllocator(const CleansingAllocator<U> &) noexcept {}

    T *allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T *p, std::size_t n) noexcept {
        secureZero(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <typename U>
    bool operator==(const CleansingAllocator<U> &) const noexcept {
        return true;
    }
};
} // namespace secret_detail

class SecretBuffer {
public:
    SecretBuffer() = default;
    // A zero-filled buffer of the given size.
    explicit SecretBuffer(std::size_t size) : bytes_(size, 0) {}
    SecretBuffer(const void *data, std::size_t size)
        : bytes_(static_cast<const unsigned char *>(data), static_cast<const unsigned char *>(data) + size) {}
    explicit SecretBuffer(QByteArrayView view) : SecretBuffer(view.data(), static_cast<std::size_t>(view.size())) {}

    SecretBuffer(const SecretBuffer &) = default;
    SecretBuffer &operator=(const SecretBuffer &) = default;
    SecretBuffer(SecretBuffer &&other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBuffer &operator=(SecretBuffer &&other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    ~SecretBuffer() = default; // the allocator cleanses

    [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
    [[nodiscard]] bool isEmpty() const noexcept { return bytes_.empty(); }
    [[nodiscard]] unsigned char *data() noexcept { return bytes_.data(); }
    [[nodiscard]] const unsigned char *data() const noexcept { return bytes_.data(); }
    [[nodiscard]] QByteArrayView view() const noexcept {
        return {reinterpret_cast<const char *>(bytes_.data()), static_cast<qsizetype>(bytes_.size())};
    }
    void resize(std::size_t size) { bytes_.resize(size, 0); }

    // Overwrites the bytes with zeros in place; the size stays.
    void wipe() noexcept {
        if (!bytes_.empty())
            secret_detail::secureZero(bytes_.data(), bytes_.size());
    }

    friend bool operator==(const SecretBuffer &a, const SecretBuffer &b) { return a.bytes_ == b.bytes_; }

private:
    std::vector<unsigned char, secret_detail::CleansingAllocator<unsigned char>> bytes_;
};

} // namespace pevra
