// The transport's exception tree. EIdException is the root of every error the transport raises;
// the WebSocket layers and the other subsystems raise it and derive from it too.
#pragma once

#include "rtl/sysutils.h"

namespace vrn {

// Declares the classes that transport errors are thrown as, each entry giving a class and then its
// direct base. A base has to stand above the classes derived from it. Handlers match by this tree,
// so one for EIdException also takes EIdConnClosedGracefully, and code that treats an orderly
// close differently must catch EIdSilentException or the class itself first. EIdSocketHandleError,
// EIdTCPConnectionError, EIdSocksError and EIdSchedulerException each let one handler cover a
// family. EIdClosedSocket, EIdNotConnected and EIdConnectTimeout hang directly under the root, so
// none of those family handlers sees them. Moving a class to another base therefore changes which
// existing handlers run.
VRN_EXCEPTION(EIdException, Exception)
// An orderly condition that callers treat quietly.
VRN_EXCEPTION(EIdSilentException, EIdException)
// The peer closed the connection in an orderly way: the normal end of a connection.
VRN_EXCEPTION(EIdConnClosedGracefully, EIdSilentException)

VRN_EXCEPTION(EIdSocketHandleError, EIdException)
VRN_EXCEPTION(EIdPackageSizeTooBig, EIdSocketHandleError)
VRN_EXCEPTION(EIdNotAllBytesSent, EIdSocketHandleError)
VRN_EXCEPTION(EIdCouldNotBindSocket, EIdSocketHandleError)
VRN_EXCEPTION(EIdCanNotBindPortInRange, EIdSocketHandleError)
VRN_EXCEPTION(EIdInvalidPortRange, EIdSocketHandleError)
VRN_EXCEPTION(EIdCannotSetIPVersionWhenConnected, EIdSocketHandleError)

VRN_EXCEPTION(EIdAlreadyConnected, EIdException)
VRN_EXCEPTION(EIdClosedSocket, EIdException)
VRN_EXCEPTION(EIdReadTimeout, EIdException)
VRN_EXCEPTION(EIdReadLnMaxLineLengthExceeded, EIdException)
VRN_EXCEPTION(EIdReadLnWaitMaxAttemptsExceeded, EIdException)
VRN_EXCEPTION(EIdPortRequired, EIdException)
VRN_EXCEPTION(EIdHostRequired, EIdException)

VRN_EXCEPTION(EIdTCPConnectionError, EIdException)
VRN_EXCEPTION(EIdObjectTypeNotSupported, EIdTCPConnectionError)
VRN_EXCEPTION(EIdIOHandlerPropInvalid, EIdTCPConnectionError)
VRN_EXCEPTION(EIdNoDataToRead, EIdTCPConnectionError)
VRN_EXCEPTION(EIdFileNotFound, EIdTCPConnectionError)

VRN_EXCEPTION(EIdNotConnected, EIdException)
VRN_EXCEPTION(EIdSSLProtocolReplyError, EIdException)
VRN_EXCEPTION(EIdConnectTimeout, EIdException)
VRN_EXCEPTION(EIdConnectException, EIdException)
VRN_EXCEPTION(EIdTransparentProxyCantBind, EIdException)
VRN_EXCEPTION(EIdHttpProxyError, EIdException)

VRN_EXCEPTION(EIdSocksError, EIdException)
VRN_EXCEPTION(EIdSocksRequestFailed, EIdSocksError)
VRN_EXCEPTION(EIdSocksRequestServerFailed, EIdSocksError)
VRN_EXCEPTION(EIdSocksRequestIdentFailed, EIdSocksError)
VRN_EXCEPTION(EIdSocksUnknownError, EIdSocksError)
VRN_EXCEPTION(EIdSocksServerRespondError, EIdSocksError)
VRN_EXCEPTION(EIdSocksAuthMethodError, EIdSocksError)
VRN_EXCEPTION(EIdSocksAuthError, EIdSocksError)
VRN_EXCEPTION(EIdSocksServerGeneralError, EIdSocksError)
VRN_EXCEPTION(EIdSocksServerPermissionError, EIdSocksError)
VRN_EXCEPTION(EIdSocksServerNetUnreachableError, EIdSocksError)
VRN_EXCEPTION(EIdSocksServerHostUnreachableError, EIdSocksError)
VRN_EXCEPTION(EIdSocksServerConnectionRefusedError, EIdSocksError)
VRN_EXCEPTION(EIdSocksServerTTLExpiredError, EIdSocksError)
VRN_EXCEPTION(EIdSocksServerCommandError, EIdSocksError)
VRN_EXCEPTION(EIdSocksServerAddressError, EIdSocksError)

VRN_EXCEPTION(EIdSchedulerException, EIdException)
VRN_EXCEPTION(EIdSchedulerMaxThreadsExceeded, EIdSchedulerException)

VRN_EXCEPTION(EIdMaxCaptureLineExceeded, EIdException)
VRN_EXCEPTION(EIdEndOfStream, EIdException)
VRN_EXCEPTION(EIdInvalidIPv6Address, EIdException)
VRN_EXCEPTION(EIdFailedToRetreiveTimeZoneInfo, EIdException)
VRN_EXCEPTION(EIdNotEnoughDataInBuffer, EIdException)
VRN_EXCEPTION(EIdTooMuchDataInBuffer, EIdException)
VRN_EXCEPTION(EIdHMACHashNotAvailable, EIdException)

}  // namespace vrn
