/*
 * Holds the Russian texts that UpdateError carries to the user, grouped by the stage that raises
 * them. They are UTF-8 char pointers, so the throwing code converts them with QString::fromUtf8; a
 * Latin-1 conversion would garble the Cyrillic.
 */
#pragma once

// Every text the updater shows, in one place.
namespace pevra::update_text {

// Manifest verification.
inline constexpr const char *kTooLarge = "Описание обновления слишком большое";
// For valid JSON that breaks the manifest's rules, such as a revision of 0 or a missing build;
// input that cannot be decoded gets kCorrupt.
inline constexpr const char *kMalformed = "Некорректное описание обновления";
inline constexpr const char *kUnknownKey = "Обновление подписано неизвестным ключом";
inline constexpr const char *kBadSignatureForm = "Некорректная подпись обновления";
inline constexpr const char *kSignatureInvalid =
    "Подпись обновления не прошла проверку. Файл не будет установлен.";
inline constexpr const char *kOtherProduct = "Описание предназначено для другого приложения";
inline constexpr const char *kOutdated = "Сервер вернул устаревшее описание обновления";
// Also raised when publishedAt lies more than a day ahead, which a device clock running behind can
// cause; hence the hint about the date.
inline constexpr const char *kExpired =
    "Срок проверки обновления истёк. Проверьте дату устройства или повторите позже.";
inline constexpr const char *kBadVersion = "Неподдерживаемый номер версии";
inline constexpr const char *kDowngrade = "Обновление пытается понизить версию приложения";
inline constexpr const char *kBadChecksum = "Некорректная контрольная сумма";
inline constexpr const char *kBadAddress = "Недопустимый адрес загрузки";
// Raised for an address that meets the other rules but ends in .apk.
inline constexpr const char *kNotWindowsInstaller = "Неверный установщик Windows";
inline constexpr const char *kCorrupt = "Описание обновления повреждено или не прошло проверку";

// The installer file.
inline constexpr const char *kIncomplete = "Файл обновления скачан не полностью";
inline constexpr const char *kChecksumMismatch = "Контрольная сумма не совпала. Установка отменена.";

// Transport.
inline constexpr const char *kInsecure = "Небезопасное подключение к обновлениям";
inline constexpr const char *kUnexpectedEncoding = "Неожиданный формат загрузки";
inline constexpr const char *kNotPublished = "Обновления ещё не опубликованы. Повторите позже.";
// The HTTP status goes between this and kUnavailableSuffix, which closes the bracket opened here:
// status 503 reads as (503) in the joined text.
inline constexpr const char *kUnavailablePrefix = "Сервер обновлений недоступен (";
inline constexpr const char *kUnavailableSuffix = "). Повторите позже.";
inline constexpr const char *kCancelled = "Загрузка отменена";
inline constexpr const char *kSizeMismatch = "Размер обновления не совпал с подписанным описанием";
inline constexpr const char *kExtraData = "Сервер прислал лишние данные";
inline constexpr const char *kDiskFailure =
    "Не удалось сохранить обновление. Проверьте свободное место.";
inline constexpr const char *kInterrupted = "Загрузка прервалась. Проверьте интернет и повторите.";

// Engine.
inline constexpr const char *kCheckFailed = "Не удалось проверить обновления. Повторите позже.";
inline constexpr const char *kDownloadFailed = "Не удалось скачать обновление";

} // namespace pevra::update_text
