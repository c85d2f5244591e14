#pragma once
// The marks of the configuration fields whose values are secrets. A field is marked where it is
// declared, by one of these tags in its record's field list (`v("Password", s.Password,
// kSecret)`), and the configuration print shows the mask in place of the value.

#include "service/util/json/tag.h"
#include "service/util/mask/mask.h"

namespace service::config {

// The whole value is a secret: a password, a token, a key.
inline constexpr json::Tag kSecret{.secret = mask::Whole};
// An address whose user information may hold a password: a MongoDB URI, an HTTP address or
// host, a data source text ("user:password@protocol(host:port)/db").
inline constexpr json::Tag kSecretInMongoAddress{.secret = mask::MongoAddress};
inline constexpr json::Tag kSecretInHTTPAddress{.secret = mask::HTTPAddress};
inline constexpr json::Tag kSecretInDataSource{.secret = mask::DataSource};

}  // namespace service::config
