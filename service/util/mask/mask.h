#pragma once
// Masking of secrets in texts that are printed or logged: the password of an address
// becomes six asterisks. Each kind of address has its own rule for where the user
// information starts; in every kind it ends at the last "@" of the address and the password
// starts after its first ":", so a password holding "?", "#", "/", "@", ":" or "://" is
// covered whole. An address without "@" or without a ":" before it is left as it is.

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace service::mask {

inline constexpr std::string_view kMask = "******";

// The schemes of the URL-style addresses in the configuration.
inline constexpr std::array<std::string_view, 2> kMongoSchemes = {"mongodb", "mongodb+srv"};
inline constexpr std::array<std::string_view, 2> kHTTPSchemes = {"http", "https"};

// A URL-style address of a kind whose schemes are known ("mongodb://user:password@hosts/db",
// "http://user:password@host:port"): the user information starts after "://" when the
// address starts with one of the schemes (in any case), else at the start of the text, so a
// user name and a password written without the scheme are masked as well.
std::string URL(std::string_view address, std::span<const std::string_view> schemes);

// The length of the scheme of schemes (in any case) and its "://" that address starts with,
// or 0: where URL takes the user information to start.
size_t SchemeLength(std::string_view address, std::span<const std::string_view> schemes);

// A data source text without a scheme ("user:password@protocol(host:port)/db", the TDengine
// address): the user information starts at the start of the text, whatever "://" the user
// name or the password holds.
std::string DataSource(std::string_view address);

// The masks of a field declared a secret (json::Tag::secret, service/config/secret.h): the
// whole value as six asterisks (an empty one stays empty), and the password of a MongoDB
// address or of an HTTP address or host ("http://user:password@host:port", "user:password@host").
std::string Whole(std::string_view value);
std::string MongoAddress(std::string_view address);
std::string HTTPAddress(std::string_view address);

// A free text such as an error message: the password of every URL in it (after the "://"
// of any scheme up to the next blank or line end) masked. A password holding a blank cannot
// be told from the text that follows it here; address values go through URL or DataSource.
std::string URLs(std::string_view text);

// The password of a URL-style address as URL finds it (after the first ":" of the user
// information, up to its last "@"), or the empty text when it has none.
std::string_view URLPassword(std::string_view address, std::span<const std::string_view> schemes);

// The shortest piece of a secret that Fragments masks (a shorter secret only whole).
inline constexpr size_t kMinFragment = 3;

// text with every run of at least kMinFragment bytes that also occurs in one of the secrets
// replaced by kMask, and then the passwords of the URLs in it masked. For the text of a driver
// or a peer given an address with a password: it may quote any piece of the user information,
// cut where the driver's own reading of the address put its limits.
std::string Fragments(std::string_view text, std::span<const std::string> secrets);

}  // namespace service::mask
