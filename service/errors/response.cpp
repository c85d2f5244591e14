/*
 * Defines the shared predefined response errors. Error compares by identity, so callers recognise
 * one by == or Is against these objects, and copies keep that identity. A wrap of one is a new
 * identity, though As<ResponseError> still finds it.
 */
#include "service/errors/response.h"

namespace service::errors {

// Made in this order when the process starts; never changed afterwards.
const Error ErrBadRequest = New400Response("请求发生错误");
const Error ErrInvalidParent = New400Response("无效的父级节点");
const Error ErrNotAllowDeleteWithChild = New400Response("含有子级，不能删除");
const Error ErrNotAllowDelete = New400Response("资源不允许删除");
const Error ErrInvalidUserName = New400Response("无效的用户名");
const Error ErrInvalidPassword = New400Response("无效的密码");
const Error ErrInvalidUser = New400Response("无效的用户");
const Error ErrUserDisable = New400Response("用户被禁用，请联系管理员");
// From here code and status are given explicitly; each pair is equal, as New400Response makes them
// for the 400s above.
const Error ErrNoPerm = NewResponse(401, 401, "无访问权限");
const Error ErrInvalidToken = NewResponse(401, 401, "令牌失效");
const Error ErrNotToken = NewResponse(401, 401, "未找到令牌");
const Error ErrNotFound = NewResponse(404, 404, "资源不存在");
const Error ErrMethodNotAllow = NewResponse(405, 405, "方法不被允许");
const Error ErrTooManyRequests = NewResponse(429, 429, "请求过于频繁");
const Error ErrInternalServer = NewResponse(500, 500, "服务器发生错误");

}  // namespace service::errors
