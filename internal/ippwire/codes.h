// IPP operation ids and status codes (RFC 8011 and the PWG extensions that
// the print service and the IPP client use), as plain 16-bit numbers for
// Message::Code.
#pragma once

#include <cstdint>

namespace tarnwick::ippwire {

// Names the numbers that go into the 16-bit code of a message header, operations for requests and
// statuses for responses. Both share that one field, so a number means something only with its
// direction: 0x0002 is kPrintJob in a request and kSuccessfulOkConflictingAttributes in a
// response. The enums are unscoped, so they convert to uint16_t without a cast and their names
// share the namespace.
enum OpCode : uint16_t {
  kPrintJob = 0x0002,
  kPrintURI = 0x0003,
  kValidateJob = 0x0004,
  kCreateJob = 0x0005,
  kSendDocument = 0x0006,
  kSendURI = 0x0007,
  kCancelJob = 0x0008,
  kGetJobAttributes = 0x0009,
  kGetJobs = 0x000A,
  kGetPrinterAttributes = 0x000B,
  kHoldJob = 0x000C,
  kReleaseJob = 0x000D,
  kRestartJob = 0x000E,
  kPausePrinter = 0x0010,
  kResumePrinter = 0x0011,
  kPurgeJobs = 0x0012,
  kCancelMyJobs = 0x0039,
  kCloseJob = 0x003B,
  kIdentifyPrinter = 0x003C,
};

// The high byte gives the class: 0x00 for success, 0x04 for a client error and 0x05 for a server
// error. A status outside this list can thus still be sorted by its range.
enum StatusCode : uint16_t {
  kSuccessfulOk = 0x0000,
  kSuccessfulOkIgnoredOrSubstitutedAttributes = 0x0001,
  kSuccessfulOkConflictingAttributes = 0x0002,

  // Since the enum is unscoped, a code is compared with these names directly as a number, and a
  // value without a name here can still be held.
  kClientErrorBadRequest = 0x0400,
  kClientErrorForbidden = 0x0401,
  kClientErrorNotAuthenticated = 0x0402,
  kClientErrorNotAuthorized = 0x0403,
  kClientErrorNotPossible = 0x0404,
  kClientErrorTimeout = 0x0405,
  kClientErrorNotFound = 0x0406,
  kClientErrorGone = 0x0407,
  kClientErrorRequestEntityTooLarge = 0x0408,
  kClientErrorRequestValueTooLong = 0x0409,
  kClientErrorDocumentFormatNotSupported = 0x040A,
  kClientErrorAttributesOrValuesNotSupported = 0x040B,
  kClientErrorUriSchemeNotSupported = 0x040C,
  kClientErrorCharsetNotSupported = 0x040D,
  kClientErrorConflictingAttributes = 0x040E,
  kClientErrorCompressionNotSupported = 0x040F,
  kClientErrorCompressionError = 0x0410,
  kClientErrorDocumentFormatError = 0x0411,
  kClientErrorDocumentAccessError = 0x0412,

  kServerErrorInternalError = 0x0500,
  kServerErrorOperationNotSupported = 0x0501,
  kServerErrorServiceUnavailable = 0x0502,
  kServerErrorVersionNotSupported = 0x0503,
  kServerErrorDeviceError = 0x0504,
  kServerErrorTemporaryError = 0x0505,
  kServerErrorNotAcceptingJobs = 0x0506,
  kServerErrorBusy = 0x0507,
  kServerErrorJobCanceled = 0x0508,
  kServerErrorMultipleDocumentJobsNotSupported = 0x0509,
};

}  // namespace tarnwick::ippwire
