// HTTP status codes and their reason phrases, shared by the server and the
// client.
#pragma once

#include <string_view>

namespace tarnwick::http {

// ResponseRecorder::WriteHeader passes over 100 to 199, so a 200 written after a 100 is still
// recorded as the status.
inline constexpr int kStatusContinue = 100;
inline constexpr int kStatusSwitchingProtocols = 101;

inline constexpr int kStatusOK = 200;
inline constexpr int kStatusCreated = 201;
inline constexpr int kStatusAccepted = 202;
// RawClient::ReadResponse returns right after the head for this code, even when a Content-Length
// is present.
inline constexpr int kStatusNoContent = 204;
// Answers a Range request that could be met; 416 is for one whose ranges all lie outside the
// content.
inline constexpr int kStatusPartialContent = 206;

inline constexpr int kStatusMovedPermanently = 301;
inline constexpr int kStatusFound = 302;
inline constexpr int kStatusSeeOther = 303;
// Carries no body, as with 204, because the client goes on with the copy it already has.
inline constexpr int kStatusNotModified = 304;
// Unlike 303, which sends the client on with a GET, 307 and 308 keep the method and body. After
// 301 or 302 many clients turn a POST into a GET.
inline constexpr int kStatusTemporaryRedirect = 307;
inline constexpr int kStatusPermanentRedirect = 308;

inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusUnauthorized = 401;
inline constexpr int kStatusPaymentRequired = 402;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusMethodNotAllowed = 405;
inline constexpr int kStatusNotAcceptable = 406;
inline constexpr int kStatusRequestTimeout = 408;
inline constexpr int kStatusConflict = 409;
inline constexpr int kStatusGone = 410;
inline constexpr int kStatusLengthRequired = 411;
inline constexpr int kStatusPreconditionFailed = 412;
inline constexpr int kStatusRequestEntityTooLarge = 413;
inline constexpr int kStatusRequestURITooLong = 414;
inline constexpr int kStatusUnsupportedMediaType = 415;
inline constexpr int kStatusRequestedRangeNotSatisfiable = 416;
// The refusal of an Expect header, where 100 would be the go-ahead.
inline constexpr int kStatusExpectationFailed = 417;
inline constexpr int kStatusMisdirectedRequest = 421;
inline constexpr int kStatusUnprocessableEntity = 422;
inline constexpr int kStatusTooEarly = 425;
inline constexpr int kStatusUpgradeRequired = 426;
inline constexpr int kStatusPreconditionRequired = 428;
inline constexpr int kStatusTooManyRequests = 429;
// Concerns the head of a request; 413 is for its body.
inline constexpr int kStatusRequestHeaderFieldsTooLarge = 431;

inline constexpr int kStatusInternalServerError = 500;
inline constexpr int kStatusNotImplemented = 501;
inline constexpr int kStatusBadGateway = 502;
inline constexpr int kStatusServiceUnavailable = 503;
inline constexpr int kStatusGatewayTimeout = 504;
inline constexpr int kStatusHTTPVersionNotSupported = 505;

// The reason phrase of code as Go's http.StatusText gives it ("Not Found",
// "Request Header Fields Too Large"); "" for an unknown code.
[[nodiscard]] std::string_view StatusText(int code);

}  // namespace tarnwick::http
