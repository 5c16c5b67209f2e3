#include "core/provider_protocol.h"

#include "core/log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>
#include <bit>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <arpa/inet.h>
#include <netinet/in.h>

namespace nuvrel {

namespace {

const QString providerDomain = QStringLiteral("LLMProvider");
const QString jsonDomain = QStringLiteral("QJsonParseError");
const QString keyMask = QStringLiteral("[API_KEY]");

// Strict: any malformed sequence means "not UTF-8", as a service answering in
// another encoding must not be shown as if it were text.
std::optional<QString> decodeUtf8(QByteArrayView bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Qt's JSON reader takes UTF-8 only; JSON may also come as UTF-16 or UTF-32,
// recognisable by a byte order mark or by where the zero bytes of the first
// (ASCII) characters fall.
QByteArray jsonAsUtf8(const QByteArray& body) {
    std::optional<QStringConverter::Encoding> encoding = QStringConverter::encodingForData(body);
    if (!encoding && body.size() >= 4) {
        const auto z = [&](int i) { return body.at(i) == '\0'; };
        if (z(0) && z(1) && z(2) && !z(3))
            encoding = QStringConverter::Utf32BE;
        else if (!z(0) && z(1) && z(2) && z(3))
            encoding = QStringConverter::Utf32LE;
        else if (z(0) && !z(1) && z(2) && !z(3))
            encoding = QStringConverter::Utf16BE;
        else if (!z(0) && z(1) && !z(2) && z(3))
            encoding = QStringConverter::Utf16LE;
    }
    if (!encoding)
        return body;
    if (*encoding == QStringConverter::Utf8)
        return body.startsWith("\xEF\xBB\xBF") ? body.mid(3) : body;
    QStringDecoder decoder(*encoding, QStringDecoder::Flag::Stateless);
    const QString text = decoder(body);
    return decoder.hasError() ? body : text.toUtf8();
}

struct ParsedJson {
    QJsonDocument document;
    QJsonParseError error{};
    bool ok() const { return error.error == QJsonParseError::NoError; }
};

ParsedJson parseJson(const QByteArray& body) {
    ParsedJson parsed;
    parsed.document = QJsonDocument::fromJson(jsonAsUtf8(body), &parsed.error);
    return parsed;
}

// The key as it stands inside a JSON string.
QString jsonEscapedKey(const QString& apiKey) {
    QByteArray quoted = QJsonDocument(QJsonArray{apiKey}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(quoted.mid(2, quoted.size() - 4));
}

// How many characters (graphemes) of a text its log lines show.
constexpr int excerptGraphemes = 200;

// The first 200 characters of the masked text and "...": the same as
// masking the whole text first, but a long answer is masked only as far as
// the excerpt reaches. A key cut by the window's end is not masked there, so
// only what lies more than two key lengths (in either form) before that end is
// taken as final; the window grows until the excerpt fits. Nothing when the
// windows reach the text's end: for a text that is the beginning of a longer
// one, the excerpt is then not yet known.
std::optional<QString> maskedExcerptWithin(const QString& text, const QString& apiKey) {
    const qsizetype margin =
        apiKey.isEmpty() ? 0 : 2 * (apiKey.size() + jsonEscapedKey(apiKey).size()) + 2;
    qsizetype window = excerptGraphemes * 4 + 64 + margin;
    while (window < text.size()) {
        const QString masked = maskApiKey(text.left(window), apiKey);
        const QString prefix = graphemePrefix(masked, excerptGraphemes);
        if (prefix.size() < masked.size() - margin)
            return oneLine(prefix) + QStringLiteral("...");
        window *= 2;
    }
    return std::nullopt;
}

QString maskedExcerpt(const QString& text, const QString& apiKey) {
    if (std::optional<QString> excerpt = maskedExcerptWithin(text, apiKey))
        return *excerpt;
    return oneLine(graphemePrefix(maskApiKey(text, apiKey), excerptGraphemes)) +
           QStringLiteral("...");
}

// A body checked as UTF-8 whole, at once and without a copy, but decoded only
// as far as a use needs: a megabyte's log lines read its beginning only.
class BodyText {
public:
    explicit BodyText(const QByteArray& body)
        : bytes(body), utf8(QByteArrayView(body).isValidUtf8()) {}

    bool isUtf8() const { return utf8; }

    // Only for a body that is UTF-8.
    const QString& whole() const {
        if (!decoded)
            decoded = decodeUtf8(bytes).value_or(QString());
        return *decoded;
    }

    // Only for a body that is UTF-8. An answer's two log lines show the same
    // excerpt: it is made once.
    QString maskedExcerpt(const QString& apiKey) const {
        if (!excerpt || excerpt->first != apiKey)
            excerpt.emplace(apiKey, makeExcerpt(apiKey));
        return excerpt->second;
    }

private:
    QString makeExcerpt(const QString& apiKey) const {
        if (decoded)
            return nuvrel::maskedExcerpt(*decoded, apiKey);
        for (qsizetype length = 16 * 1024; length < bytes.size(); length *= 4) {
            // Cut where a character starts, so the beginning decodes as it
            // does within the whole.
            qsizetype cut = length;
            while (cut > 0 && (uchar(bytes[cut]) & 0xc0) == 0x80)
                --cut;
            const std::optional<QString> beginning = decodeUtf8(QByteArrayView(bytes).first(cut));
            if (!beginning)
                break;
            if (std::optional<QString> excerpt = maskedExcerptWithin(*beginning, apiKey))
                return *excerpt;
        }
        return nuvrel::maskedExcerpt(whole(), apiKey);
    }

    QByteArray bytes;
    bool utf8;
    mutable std::optional<QString> decoded;
    mutable std::optional<std::pair<QString, QString>> excerpt; // for the key, the excerpt
};

ProviderOutcome extractAnswer(const QByteArray& body, const BodyText& text, LLMProvider provider,
                              const QString& apiKey, bool secretText);

// What the log shows of a body: its beginning, or only its size when the
// text it carries was marked secret (an answer quotes its question).
QString loggedBody(const BodyText& text, qsizetype size, const QString& apiKey, bool secretText) {
    if (secretText)
        return QStringLiteral("(%1 bytes) [secret]").arg(size);
    return text.maskedExcerpt(apiKey);
}

ProviderOutcome bounded(ProviderOutcome outcome) {
    if (!outcome.succeeded())
        outcome.error.description = cutText(outcome.error.description, maxDescriptionLength);
    return outcome;
}

// Removes every occurrence, also those a removal joins together; each pass
// shortens the text, so it ends.
QString withoutEvery(QString text, const QString& part) {
    while (!part.isEmpty() && text.contains(part))
        text.remove(part);
    return text;
}

// "a non-empty array of objects": every element must be an object, though
// only the first is ever read.
std::optional<QJsonObject> firstOfObjectArray(const QJsonValue& value) {
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray array = value.toArray();
    if (array.isEmpty())
        return std::nullopt;
    for (const QJsonValue& element : array)
        if (!element.isObject())
            return std::nullopt;
    return array.first().toObject();
}

ProviderOutcome httpErrorOutcome(int status, const std::optional<QByteArray>& body,
                                 const QString& apiKey) {
    QString message =
        QStringLiteral("API server error (Status ") + QString::number(status) + QLatin1Char(')');
    switch (status) {
    case 401:
        message = QStringLiteral("Authentication failed: Please check your API key.");
        break;
    case 403:
        message =
            QStringLiteral("Access denied: You may not have permission to use this model or API.");
        break;
    case 404:
        message = QStringLiteral("API endpoint not found. The service may have changed.");
        break;
    case 429:
        message = QStringLiteral("Rate limit exceeded. Please try again later.");
        break;
    case 500:
    case 502:
    case 503:
    case 504:
        message = QStringLiteral("API server error. The service may be experiencing issues.");
        break;
    default:
        break;
    }

    if (body) {
        if (const std::optional<QString> text = decodeUtf8(*body)) {
            logLine(QStringLiteral("Error response: ") + oneLine(maskApiKey(*text, apiKey)));
            const ParsedJson parsed = parseJson(*body);
            if (!parsed.ok()) {
                logLine(QStringLiteral("Error parsing error response: ") +
                        parsed.error.errorString());
            } else if (parsed.document.isObject()) {
                const QJsonValue error = parsed.document.object().value(QLatin1String("error"));
                const QJsonValue errorMessage = error.toObject().value(QLatin1String("message"));
                if (error.isObject() && errorMessage.isString())
                    message = errorMessage.toString();
            }
            if (text->contains(QLatin1String("error")))
                message += QStringLiteral("\n\nDetailed error: ") + *text;
        }
    }
    // The description is shown and logged; a service may echo the key back.
    return ProviderOutcome::failure(
        {appErrorDomain, status, maskApiKey(QStringLiteral("API Error: ") + message, apiKey)});
}

} // namespace

LLMProvider providerFromRaw(const QString& selectedProviderRaw) {
    return selectedProviderRaw == QLatin1String("Anthropic") ? LLMProvider::anthropic
                                                             : LLMProvider::openAI;
}

QString defaultModel(LLMProvider provider) {
    return provider == LLMProvider::anthropic ? QStringLiteral("claude-3-haiku-20240307")
                                              : QStringLiteral("gpt-4o");
}

QString endpointPath(LLMProvider provider) {
    return provider == LLMProvider::anthropic ? QStringLiteral("/v1/messages")
                                              : QStringLiteral("/v1/chat/completions");
}

QString defaultBaseUrl(LLMProvider provider) {
    return provider == LLMProvider::anthropic ? QStringLiteral("https://api.anthropic.com")
                                              : QStringLiteral("https://api.openai.com");
}

const char* baseUrlEnvironmentVariable(LLMProvider provider) {
    return provider == LLMProvider::anthropic ? "NUVREL_ANTHROPIC_BASE_URL"
                                              : "NUVREL_OPENAI_BASE_URL";
}

bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    // The address forms QUrl leaves in a host: dotted IPv4 and bare IPv6.
    const QByteArray latin = host.toLatin1();
    in_addr v4{};
    if (::inet_aton(latin.constData(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, latin.constData(), &v6) != 1)
        return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6))
        return true;
    // ::ffff:127.x.x.x is 127.x.x.x to the kernel.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

namespace {

// `base` as a usable base address, its path without trailing slashes; none
// when it is not one or would send the key unencrypted.
std::optional<QUrl> checkedBase(const QString& base) {
    QUrl url(base, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return std::nullopt;
    // The base names a server and a path prefix; anything more has no place
    // in the request.
    if (url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        return std::nullopt;
    const QString scheme = url.scheme();
    const bool secure = scheme == QLatin1String("https");
    const bool localPlain = scheme == QLatin1String("http") && isLoopbackHost(url.host());
    if (!secure && !localPlain)
        return std::nullopt;
    QString prefix = url.path(QUrl::FullyEncoded);
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    url.setPath(prefix, QUrl::TolerantMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

std::optional<QUrl> withPath(const QUrl& base, const QString& path) {
    QUrl url = base;
    url.setPath(path, QUrl::TolerantMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

// Services write their address with the API's version in it ("/api/v1",
// "/v1beta/openai"); an address without one is a host whose version is
// added, as it always was.
bool endsInVersion(const QString& path) {
    static const QRegularExpression version(QStringLiteral("^v[0-9]+[a-z0-9]*$"));
    const QString last = path.section(QLatin1Char('/'), -1);
    return version.match(last).hasMatch() || last == QLatin1String("openai");
}

} // namespace

QString operationPath(LLMProvider provider) {
    return provider == LLMProvider::anthropic ? QStringLiteral("/messages")
                                              : QStringLiteral("/chat/completions");
}

std::optional<ServiceUrls> serviceUrls(const QString& base, LLMProvider provider) {
    const std::optional<QUrl> url = checkedBase(base);
    if (!url)
        return std::nullopt;
    const QString prefix = url->path(QUrl::FullyEncoded);
    const QString operation = operationPath(provider);
    QString root; // what the operation and "/models" go under
    if (prefix.endsWith(operation))
        root = prefix.chopped(operation.size());
    else if (endsInVersion(prefix))
        root = prefix;
    else
        root = prefix + QStringLiteral("/v1");
    std::optional<QUrl> request = withPath(*url, root + operation);
    std::optional<QUrl> models = withPath(*url, root + QStringLiteral("/models"));
    if (!request || !models)
        return std::nullopt;
    // Anthropic pages by 20: the whole list is asked for at once.
    if (provider == LLMProvider::anthropic)
        models->setQuery(QStringLiteral("limit=1000"));
    return ServiceUrls{*request, *models};
}

std::optional<QUrl> endpointFromBase(const QString& base, LLMProvider provider) {
    if (std::optional<ServiceUrls> urls = serviceUrls(base, provider))
        return urls->request;
    return std::nullopt;
}

QString normalisedBase(const QString& base) {
    const std::optional<QUrl> url = checkedBase(base);
    return url ? url->toString(QUrl::FullyEncoded) : QString();
}

EndpointChoice endpointChoice(LLMProvider provider, const QString& storedBase) {
    const QString configured = qEnvironmentVariable(baseUrlEnvironmentVariable(provider));
    if (!configured.isEmpty())
        return {configured, EndpointOrigin::environment};
    if (!storedBase.isEmpty())
        return {storedBase, EndpointOrigin::settings};
    return {defaultBaseUrl(provider), EndpointOrigin::publicService};
}

std::optional<QUrl> resolveEndpoint(LLMProvider provider, const QString& storedBase) {
    return endpointFromBase(endpointChoice(provider, storedBase).base, provider);
}

QString baseUrlSettingKey(LLMProvider provider) {
    return provider == LLMProvider::anthropic ? QStringLiteral("anthropicBaseURL")
                                              : QStringLiteral("openaiBaseURL");
}

QString keyAccount(LLMProvider provider, const QString& storedBase) {
    const EndpointChoice choice = endpointChoice(provider, storedBase);
    if (choice.origin != EndpointOrigin::settings)
        return QStringLiteral("apiKey");
    const QString normalised = normalisedBase(choice.base);
    return QStringLiteral("endpoint:") + (normalised.isEmpty() ? choice.base : normalised);
}

QString keyOwnerName(LLMProvider provider, const QString& storedBase) {
    const EndpointChoice choice = endpointChoice(provider, storedBase);
    if (choice.origin != EndpointOrigin::settings)
        return provider.rawValue();
    const QString host = QUrl(choice.base).host();
    return host.isEmpty() ? choice.base : host;
}

QString endpointInForceLine(LLMProvider provider, const QString& storedBase) {
    const EndpointChoice choice = endpointChoice(provider, storedBase);
    QString origin;
    switch (choice.origin) {
    case EndpointOrigin::environment:
        origin = QStringLiteral("from ") + QLatin1String(baseUrlEnvironmentVariable(provider));
        if (!storedBase.isEmpty())
            origin += QStringLiteral(", which overrides the stored ") + baseUrlSettingKey(provider);
        break;
    case EndpointOrigin::settings:
        origin = QStringLiteral("from the stored ") + baseUrlSettingKey(provider);
        break;
    case EndpointOrigin::publicService:
        origin = QStringLiteral("the public service");
        break;
    }
    // The address that is called, so that a doubled or missing version shows.
    const std::optional<QUrl> request = endpointFromBase(choice.base, provider);
    return provider.rawValue() + QStringLiteral(" endpoint: ") +
           (request ? request->toString(QUrl::FullyEncoded)
                    : QStringLiteral("unusable (Invalid API endpoint URL)")) +
           QStringLiteral(" (") + origin + QLatin1Char(')');
}

QString baseUrlProblem(const QString& base) {
    if (base.isEmpty() || checkedBase(base))
        return {};
    const QUrl url(base, QUrl::StrictMode);
    // Only a plain-HTTP base that is otherwise fine gets the narrower reason.
    if (url.isValid() && url.scheme() == QLatin1String("http") && !url.host().isEmpty() &&
        url.userInfo().isEmpty() && !url.hasQuery() && !url.hasFragment()) {
        QUrl secure = url;
        secure.setScheme(QStringLiteral("https"));
        if (checkedBase(secure.toString()))
            return QStringLiteral("Plain http:// is allowed only for this computer (localhost)");
    }
    return QStringLiteral("Invalid API endpoint URL");
}

bool isLoopbackEndpoint(const QUrl& endpoint) {
    return isLoopbackHost(endpoint.host());
}

std::optional<QUrl> modelsEndpoint(LLMProvider provider, const QString& storedBase) {
    if (std::optional<ServiceUrls> urls =
            serviceUrls(endpointChoice(provider, storedBase).base, provider))
        return urls->models;
    return std::nullopt;
}

QMap<QString, QString> buildModelsHeaders(const QString& apiKey, LLMProvider provider) {
    QMap<QString, QString> headers;
    if (provider == LLMProvider::anthropic) {
        headers.insert(QStringLiteral("anthropic-version"), QStringLiteral("2023-06-01"));
        if (!apiKey.isEmpty())
            headers.insert(QStringLiteral("x-api-key"), apiKey);
    } else if (!apiKey.isEmpty()) {
        headers.insert(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + apiKey);
    }
    return headers;
}

std::optional<QStringList> parseModelList(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonValue data = document.object().value(QStringLiteral("data"));
    if (!data.isArray())
        return std::nullopt;
    // Names of models that answer no chat request.
    static const QStringList notForChat{QStringLiteral("embedding"), QStringLiteral("whisper"),
                                        QStringLiteral("tts"),       QStringLiteral("transcribe"),
                                        QStringLiteral("dall-e"),    QStringLiteral("gpt-image"),
                                        QStringLiteral("moderation")};
    QStringList models;
    QSet<QString> seen;
    const QJsonArray entries = data.toArray();
    for (qsizetype i = 0; i < entries.size() && models.size() < maxModels; ++i) {
        const QString id = entries.at(i).toObject().value(QStringLiteral("id")).toString();
        if (id.isEmpty() || seen.contains(id))
            continue;
        bool chat = true;
        for (const QString& word : notForChat)
            if (id.contains(word, Qt::CaseInsensitive))
                chat = false;
        if (!chat)
            continue;
        seen.insert(id);
        models << id;
    }
    models.sort();
    return models;
}

QString maskApiKey(const QString& text, const QString& apiKey) {
    if (apiKey.isEmpty() || text.isEmpty())
        return text;
    QString masked = text;
    masked.replace(apiKey, keyMask);
    // Inside the request body the key would stand JSON-escaped.
    const QString escaped = jsonEscapedKey(apiKey);
    if (escaped != apiKey && !escaped.isEmpty())
        masked.replace(escaped, keyMask);
    // A key that overlaps the mark itself (never a real one) could stand
    // again after the replacement; then it goes without a mark.
    if (masked.contains(apiKey) || (!escaped.isEmpty() && masked.contains(escaped)))
        masked = withoutEvery(withoutEvery(withoutEvery(masked, apiKey), escaped), apiKey);
    return masked;
}

QString trimmedApiKey(const QString& key) {
    return key.trimmed();
}

bool containsControlCharacter(const QString& text) {
    for (const QChar c : text) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph)
            return true;
    }
    return false;
}

QString answerTooLargeMessage(qint64 bytes) {
    const qint64 megabyte = 1024 * 1024;
    return QStringLiteral("The answer is too large (%1 MB).")
        .arg((std::max<qint64>(bytes, 0) + megabyte - 1) / megabyte);
}

QMap<QString, QString> buildRequestHeaders(const QString& apiKey, LLMProvider provider) {
    QMap<QString, QString> headers{
        {QStringLiteral("Content-Type"), QStringLiteral("application/json")}};
    if (provider == LLMProvider::anthropic) {
        headers.insert(QStringLiteral("anthropic-version"), QStringLiteral("2023-06-01"));
        if (!apiKey.isEmpty())
            headers.insert(QStringLiteral("x-api-key"), apiKey);
    } else if (!apiKey.isEmpty()) {
        headers.insert(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + apiKey);
    }
    return headers;
}

QJsonObject buildRequestBody(const QString& instruction, const QString& text,
                             const std::optional<QString>& customModel, LLMProvider provider,
                             bool stream) {
    const QString model =
        customModel && !customModel->isEmpty() ? *customModel : defaultModel(provider);
    const QJsonObject message{{QStringLiteral("role"), QStringLiteral("user")},
                              {QStringLiteral("content"), instruction + QLatin1Char(' ') + text}};
    QJsonObject body{{QStringLiteral("model"), resolveModel(model, provider)},
                     {QStringLiteral("messages"), QJsonArray{message}},
                     {QStringLiteral("max_tokens"), 4000},
                     {QStringLiteral("temperature"), 0.7}};
    if (stream)
        body.insert(QStringLiteral("stream"), true);
    return body;
}

namespace {

// Writes `text` at `p` as the inside of a JSON string, escaped exactly as
// QJsonDocument writes it, and returns the end. At most six bytes a UTF-16
// unit (a "\u001f" escape).
char* writeJsonStringContent(char* p, QStringView text) {
    static const char hex[] = "0123456789abcdef";
    const char16_t* c = text.utf16();
    const char16_t* const end = c + text.size();
    while (c != end) {
#if defined(__SSE2__)
        // Most of any text is characters that stand for themselves: those go
        // eight at a time, as far as they reach.
        while (end - c >= 8) {
            const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
            // Signed: a unit from 0x8000 up is negative, so fails the first test.
            const __m128i printable = _mm_and_si128(_mm_cmpgt_epi16(units, _mm_set1_epi16(0x1f)),
                                                    _mm_cmplt_epi16(units, _mm_set1_epi16(0x80)));
            const __m128i escaped = _mm_or_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16('"')),
                                                 _mm_cmpeq_epi16(units, _mm_set1_epi16('\\')));
            const unsigned plain =
                unsigned(_mm_movemask_epi8(_mm_andnot_si128(escaped, printable)));
            // All eight bytes are stored, but only the plain ones counted; the
            // buffer has room, as eight units are left.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(units, units));
            const int run = plain == 0xffff ? 8 : std::countr_one(plain) / 2;
            c += run;
            p += run;
            if (run < 8)
                break;
        }
        if (c == end)
            break;
#endif
        const char16_t u = *c++;
        if (u >= 0x20 && u < 0x80 && u != u'"' && u != u'\\') {
            *p++ = char(u);
        } else if (u < 0x80) {
            *p++ = '\\';
            switch (u) {
            case u'"':
                *p++ = '"';
                break;
            case u'\\':
                *p++ = '\\';
                break;
            case u'\b':
                *p++ = 'b';
                break;
            case u'\f':
                *p++ = 'f';
                break;
            case u'\n':
                *p++ = 'n';
                break;
            case u'\r':
                *p++ = 'r';
                break;
            case u'\t':
                *p++ = 't';
                break;
            default:
                *p++ = 'u';
                *p++ = '0';
                *p++ = '0';
                *p++ = hex[u >> 4];
                *p++ = hex[u & 0xf];
            }
        } else if (u < 0x800) {
            *p++ = char(0xc0 | (u >> 6));
            *p++ = char(0x80 | (u & 0x3f));
        } else if (!QChar::isSurrogate(u)) {
            *p++ = char(0xe0 | (u >> 12));
            *p++ = char(0x80 | ((u >> 6) & 0x3f));
            *p++ = char(0x80 | (u & 0x3f));
        } else if (QChar::isHighSurrogate(u) && c != end && QChar::isLowSurrogate(*c)) {
            const char32_t code = QChar::surrogateToUcs4(u, *c++);
            *p++ = char(0xf0 | (code >> 18));
            *p++ = char(0x80 | ((code >> 12) & 0x3f));
            *p++ = char(0x80 | ((code >> 6) & 0x3f));
            *p++ = char(0x80 | (code & 0x3f));
        } else {
            // A lone surrogate has no UTF-8 form.
            *p++ = '\\';
            *p++ = 'u';
            *p++ = hex[(u >> 12) & 0xf];
            *p++ = hex[(u >> 8) & 0xf];
            *p++ = hex[(u >> 4) & 0xf];
            *p++ = hex[u & 0xf];
        }
    }
    return p;
}

char* writeRaw(char* p, std::string_view bytes) {
    return std::copy(bytes.begin(), bytes.end(), p);
}

} // namespace

QByteArray writeRequestBody(const QString& instruction, const QString& text,
                            const std::optional<QString>& customModel, LLMProvider provider,
                            bool stream) {
    const QString model = resolveModel(
        customModel && !customModel->isEmpty() ? *customModel : defaultModel(provider), provider);
    // One allocation for the worst case; the pages a plain text never reaches
    // are never touched.
    QByteArray out((instruction.size() + 1 + text.size() + model.size()) * 6 + 128,
                   Qt::Uninitialized);
    char* p = out.data();
    // QJsonDocument's order: the keys sorted.
    p = writeRaw(p, R"({"max_tokens":4000,"messages":[{"content":")");
    p = writeJsonStringContent(p, instruction);
    *p++ = ' ';
    p = writeJsonStringContent(p, text);
    p = writeRaw(p, R"(","role":"user"}],"model":")");
    p = writeJsonStringContent(p, model);
    p = writeRaw(p, stream ? R"(","stream":true,"temperature":0.7})" : R"(","temperature":0.7})");
    out.truncate(p - out.constData());
    return out;
}

QString resolveModel(const QString& model, LLMProvider provider) {
    const QString l = model.toLower();
    if (provider == LLMProvider::anthropic) {
        if (l.contains(QLatin1String("claude-2")))
            return QStringLiteral("claude-2");
        if (l.contains(QLatin1String("1.3")))
            return QStringLiteral("claude-1.3");
        if (l.contains(QLatin1Char('3')))
            return model.contains(QLatin1Char('-')) ? model
                                                    : QStringLiteral("claude-3-haiku-20240307");
        return model;
    }
    if (l == QLatin1String("gpt4") || l == QLatin1String("gpt-4o"))
        return QStringLiteral("gpt-4o");
    if (l.contains(QLatin1String("gpt3.5")))
        return QStringLiteral("gpt-3.5-turbo");
    return model;
}

void logRequestHeaders(const QMap<QString, QString>& headers, const QString& apiKey) {
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        logLine(QStringLiteral("- Header: ") + it.key() + QStringLiteral(" = ") +
                maskApiKey(it.value(), apiKey));
}

void logRequestBody(const QByteArray& body, const QString& apiKey, bool secretText) {
    // The body holds the whole clipboard text; its beginning tells enough.
    const BodyText text(body);
    if (!text.isUtf8())
        return;
    if (secretText)
        logLine(QStringLiteral("- Request Body: ") + loggedBody(text, body.size(), apiKey, true));
    else
        logLine(QStringLiteral("- Request Body: (") + QString::number(body.size()) +
                QStringLiteral(" bytes) ") + text.maskedExcerpt(apiKey));
}

QString transportErrorDomain() {
    return QStringLiteral("QNetworkReply::NetworkError");
}

TransportFailureKind transportFailureKind(int code) {
    switch (code) {
    case networkError::temporaryNetworkFailure:
    case networkError::networkSessionFailed:
        return TransportFailureKind::notConnected;
    case networkError::remoteHostClosed:
        return TransportFailureKind::connectionLost;
    case networkError::hostNotFound:
        return TransportFailureKind::hostNotFound;
    case networkError::timeout:
    case networkError::operationCanceled:
        return TransportFailureKind::timedOut;
    default:
        return TransportFailureKind::other;
    }
}

void handleProviderResponse(const std::optional<QByteArray>& body, std::optional<int> statusCode,
                            const std::optional<TransportFailure>& failure, LLMProvider provider,
                            const QString& apiKey, const ProviderCompletion& completion,
                            bool secretText) {
    if (failure) {
        QString message;
        switch (failure->kind) {
        case TransportFailureKind::notConnected:
            message = QStringLiteral(
                "No internet connection available. Please check your network settings.");
            break;
        case TransportFailureKind::connectionLost:
            message = QStringLiteral("Network connection was lost. Please try again.");
            break;
        case TransportFailureKind::hostNotFound:
            message =
                QStringLiteral("Cannot connect to ") + provider.rawValue() +
                QStringLiteral(" API server. Please check your internet connection and try again.");
            break;
        case TransportFailureKind::timedOut:
            message =
                QStringLiteral("Request timed out. The server is taking too long to respond.");
            break;
        case TransportFailureKind::other:
            message = maskApiKey(failure->description, apiKey);
            break;
        }
        logLine(QStringLiteral("API Error: ") + oneLine(message) + QStringLiteral(" (Code: ") +
                QString::number(failure->code) + QLatin1Char(')'));
        completion(
            bounded(ProviderOutcome::failure({transportErrorDomain(), failure->code, message})));
        return;
    }

    if (statusCode) {
        logLine(QStringLiteral("API Response Status: ") + QString::number(*statusCode));
        if (*statusCode < 200 || *statusCode >= 300) {
            completion(bounded(httpErrorOutcome(*statusCode, body, apiKey)));
            return;
        }
    }

    if (!body) {
        completion(ProviderOutcome::failure(
            {appErrorDomain, 102, QStringLiteral("No data received from API")}));
        return;
    }
    // Checked once for both log lines and the fallbacks.
    const BodyText text(*body);
    if (text.isUtf8())
        logLine(QStringLiteral("Raw API response: ") +
                loggedBody(text, body->size(), apiKey, secretText));
    completion(extractAnswer(*body, text, provider, apiKey, secretText));
}

ProviderOutcome extractAnswerText(const QByteArray& body, LLMProvider provider,
                                  const QString& apiKey, bool secretText) {
    return extractAnswer(body, BodyText(body), provider, apiKey, secretText);
}

namespace {

ProviderOutcome interpretAnswer(const QByteArray& body, const BodyText& text, LLMProvider provider,
                                const QString& apiKey, bool secretText);

ProviderOutcome extractAnswer(const QByteArray& body, const BodyText& text, LLMProvider provider,
                              const QString& apiKey, bool secretText) {
    ProviderOutcome outcome = interpretAnswer(body, text, provider, apiKey, secretText);
    if (outcome.succeeded()) {
        // An answer with the key in it would put the key on the clipboard,
        // and into every clipboard history.
        if (!apiKey.isEmpty() && outcome.text->contains(apiKey))
            return ProviderOutcome::failure({providerDomain, 500, keyInAnswerMessage});
        // Replacing the user's text with nothing would lose it. A view: an
        // answer that ends in a line break is not copied to find out.
        if (QStringView(*outcome.text).trimmed().isEmpty())
            return ProviderOutcome::failure({providerDomain, 500, emptyAnswerMessage});
    }
    return bounded(std::move(outcome));
}

} // namespace

namespace {

ProviderOutcome interpretAnswer(const QByteArray& body, const BodyText& text, LLMProvider provider,
                                const QString& apiKey, bool secretText) {
    if (text.isUtf8()) {
        logLine(QStringLiteral("Parsing response from ") + provider.rawValue() +
                QStringLiteral("..."));
        logLine(QStringLiteral("Raw response snippet: ") +
                loggedBody(text, body.size(), apiKey, secretText));
    }

    const ParsedJson parsed = parseJson(body);
    if (!parsed.ok())
        return ProviderOutcome::failure(
            {jsonDomain, int(parsed.error.error), parsed.error.errorString()});

    if (parsed.document.isObject()) {
        const QJsonObject object = parsed.document.object();
        if (provider == LLMProvider::anthropic) {
            if (const auto block = firstOfObjectArray(object.value(QLatin1String("content")))) {
                const QJsonValue blockText = block->value(QLatin1String("text"));
                if (blockText.isString())
                    return ProviderOutcome::success(blockText.toString());
            }
            const QJsonValue completion = object.value(QLatin1String("completion"));
            if (completion.isString())
                return ProviderOutcome::success(completion.toString());
        } else {
            if (const auto choice = firstOfObjectArray(object.value(QLatin1String("choices")))) {
                const QJsonValue message = choice->value(QLatin1String("message"));
                const QJsonValue content = message.toObject().value(QLatin1String("content"));
                if (message.isObject() && content.isString())
                    return ProviderOutcome::success(content.toString());
                const QJsonValue choiceText = choice->value(QLatin1String("text"));
                if (choiceText.isString())
                    return ProviderOutcome::success(choiceText.toString());
            }
        }

        const QJsonValue error = object.value(QLatin1String("error"));
        if (error.isObject()) {
            const QJsonObject e = error.toObject();
            QString message = QStringLiteral("API Error");
            if (e.value(QLatin1String("message")).isString())
                message = e.value(QLatin1String("message")).toString();
            else if (e.value(QLatin1String("msg")).isString())
                message = e.value(QLatin1String("msg")).toString();
            else if (e.value(QLatin1String("type")).isString())
                message =
                    QStringLiteral("Error type: ") + e.value(QLatin1String("type")).toString();
            return ProviderOutcome::failure(
                {providerDomain, 400, maskApiKey(QStringLiteral("API Error: ") + message, apiKey)});
        }
    }

    if (!text.isUtf8())
        return ProviderOutcome::failure(
            {providerDomain, 500, QStringLiteral("Failed to parse API response")});
    if (text.whole().contains(QLatin1String("error")))
        return ProviderOutcome::failure(
            {providerDomain, 400,
             maskApiKey(QStringLiteral("API Error: ") + text.whole(), apiKey)});
    // A body of no known shape is not an answer: put on the clipboard, it
    // would carry whatever the service echoed, the key included.
    return ProviderOutcome::failure(
        {providerDomain, 500, QStringLiteral("Failed to parse API response")});
}

} // namespace

} // namespace nuvrel
