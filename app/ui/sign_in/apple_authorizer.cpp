/*
 * Turns an Apple credential into the sign-in call's two text arguments by strict UTF-8 decoding,
 * and supplies the process-wide authorizer for a desktop without the sheet.
 */
#include "app/ui/sign_in/apple_authorizer.h"

#include <QStringDecoder>

namespace qmr::app {
namespace {

std::optional<QString> strictUtf8(const QByteArray& bytes) {
  // Stateless makes a sequence cut off at the end of the bytes an error, instead of holding it
  // back for a next call.
  QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decode(bytes);
  if (decode.hasError()) return std::nullopt;
  return text;
}

// No native sheet on this desktop.
class NoAppleSheet final : public AppleAuthorizer {
 public:
  bool available() const override { return false; }
  void authorize(const AppleRequest&, std::function<void(AppleAnswer)>) override {}
};

}  // namespace

std::optional<std::pair<QString, QString>> appleSignInArgs(const AppleAnswer& a) {
  if (a.kind != AppleAnswer::Kind::Credential || !a.identityToken) return std::nullopt;
  auto token = strictUtf8(*a.identityToken);
  if (!token) return std::nullopt;
  QString code;
  if (a.authorizationCode) code = strictUtf8(*a.authorizationCode).value_or(QString());
  return std::pair{*token, code};
}

AppleAuthorizer& AppleAuthorizer::system() {
  static NoAppleSheet none;
  return none;
}

}  // namespace qmr::app
