#include "catalogue/CatalogueRules.h"
#include "device/Models.h"

#include <juce_cryptography/juce_cryptography.h>

#include <cmath>
#include <cstring>

namespace tevra::catalogue
{
std::optional<Request> chooseRequest (const juce::String& deviceModel, int selectedIndex)
{
    const auto* model = tevra::modelNamed (deviceModel.toStdString());
    const auto* target = model != nullptr ? tevra::targetAt (*model, selectedIndex) : nullptr;

    if (target == nullptr)
        return std::nullopt;

    return Request { target->downloadKind, target->catalogueModel, model->cataloguePid, model->catalogueVid };
}

juce::URL queryUrl (const juce::String& queryAddress, const Request& request)
{
    return juce::URL (queryAddress)
        .withParameter ("model", request.model)
        .withParameter ("pid", request.pid)
        .withParameter ("vid", request.vid);
}

namespace
{
// JUCE's JSON parser trusts its input in three ways a hostile answer could use: it recurses once
// per nesting level (nothing but brackets would exhaust the thread's stack), it gathers the whole
// part of a number and an exponent in fixed-size integers that overflow on long digit runs, and
// it takes whatever follows a minus sign as a number's first digit. Real answers nest three
// levels deep and carry short numbers; anything else is refused before JUCE sees it.
// Returns why a text is refused, or nullptr.
const char* unsafeForJuceJson (const juce::String& text)
{
    constexpr int maxDepth = 64, maxWholeDigits = 18, maxExponentDigits = 9;

    enum class Run { none, whole, fraction, exponent };

    int depth = 0;
    juce::juce_wchar quote = 0; // JUCE accepts strings in single quotes too
    bool escaped = false;
    juce::juce_wchar previous = 0, beforePrevious = 0;
    Run run = Run::none;
    int runLength = 0;
    bool digitExpected = false; // after the minus sign of a number, whitespace aside

    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;

        if (quote != 0)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == quote)
                quote = 0;

            beforePrevious = previous;
            previous = c;
            continue;
        }

        const bool digit = c >= '0' && c <= '9';

        if (digitExpected && ! juce::CharacterFunctions::isWhitespace (c))
        {
            if (! digit)
                return "not JSON";

            digitExpected = false;
        }

        if (digit)
        {
            if (run == Run::none)
            {
                const bool afterE = previous == 'e' || previous == 'E'
                                    || ((previous == '+' || previous == '-') && (beforePrevious == 'e' || beforePrevious == 'E'));
                run = previous == '.' ? Run::fraction : afterE ? Run::exponent : Run::whole;
                runLength = 0;
            }

            ++runLength;

            if ((run == Run::whole && runLength > maxWholeDigits) || (run == Run::exponent && runLength > maxExponentDigits))
                return "a number with too many digits";
        }
        else
        {
            run = Run::none;

            if (c == '"' || c == '\'')
                quote = c;
            else if (c == '[' || c == '{')
            {
                if (++depth > maxDepth)
                    return "nested too deep";
            }
            else if (c == ']' || c == '}')
                depth = juce::jmax (0, depth - 1);
            else if (c == '-' && previous != 'e' && previous != 'E')
                digitExpected = true;
        }

        beforePrevious = previous;
        previous = c;
    }

    return digitExpected ? "not JSON" : nullptr;
}

// "size", "sha256" and "md5" of one object (the entry, or its "firmware") into integrity.
void readIntegrity (const juce::var& object, Integrity& integrity)
{
    const auto size = object.getProperty ("size", {});

    if (size.isInt() || size.isInt64())
    {
        if ((juce::int64) size >= 0)
            integrity.sizes.push_back ((juce::uint64) (juce::int64) size);
        else
            integrity.unusable = true;
    }
    else if (size.isDouble())
    {
        // JSON has one kind of number: 4096.0 and 4e3 are whole sizes too.
        const double value = size;

        if (value >= 0 && value <= 9007199254740992.0 && std::floor (value) == value)
            integrity.sizes.push_back ((juce::uint64) value);
        else
            integrity.unusable = true;
    }
    else if (size.isString())
    {
        const auto text = size.toString();

        if (text.isNotEmpty())
        {
            if (text.length() <= 18 && text.containsOnly ("0123456789"))
                integrity.sizes.push_back ((juce::uint64) text.getLargeIntValue());
            else
                integrity.unusable = true;
        }
    }
    else if (! size.isVoid() && ! size.isUndefined())
    {
        integrity.unusable = true;
    }

    const auto digest = [&] (const char* key, int length, juce::StringArray& into)
    {
        const auto value = object.getProperty (key, {});

        if (value.isVoid() || value.isUndefined())
            return;

        const auto text = value.isString() ? value.toString() : juce::String();

        if (value.isString() && text.isEmpty())
            return;

        if (text.length() == length && text.containsOnly ("0123456789abcdefABCDEF"))
            into.add (text.toLowerCase());
        else
            integrity.unusable = true;
    };

    digest ("sha256", 64, integrity.sha256);
    digest ("md5", 32, integrity.md5);
}
} // namespace

ParsedAnswer parseAnswer (const juce::String& text)
{
    ParsedAnswer parsed;
    juce::var root;

    if (! text.containsNonWhitespaceChars())
        parsed.reason = "empty";
    else if (const auto* unsafe = unsafeForJuceJson (text))
        parsed.reason = unsafe;
    else if (juce::JSON::parse (text, root).failed())
        parsed.reason = "not JSON";
    else if (! root.isArray())
        parsed.reason = "not a JSON array";
    else if (root.size() == 0)
    {
        parsed.problem = AnswerProblem::empty;
        parsed.reason = "no entries";
    }

    if (parsed.reason.isNotEmpty())
        return parsed;

    const auto& element = root[0];
    parsed.problem = AnswerProblem::none;

    // getProperty gives void for a missing key and for an element that is no object.
    parsed.entry.version = element.getProperty ("version", {}).toString();

    const auto firmware = element.getProperty ("firmware", {});
    parsed.entry.url = firmware.getProperty ("url", {}).toString();

    readIntegrity (element, parsed.entry.integrity);
    readIntegrity (firmware, parsed.entry.integrity);
    return parsed;
}

ParsedAnswer parseAnswerBody (const void* data, size_t size)
{
    const auto* bytes = static_cast<const char*> (data);

    ParsedAnswer refused;

    // JUCE's UTF-8 reader trusts its input: a sequence cut off at the end would be read past it.
    if (size > maxAnswerBytes)
        refused.reason = "larger than " + juce::String ((juce::uint64) maxAnswerBytes) + " bytes";
    else if (size > 0 && (bytes == nullptr || std::memchr (bytes, 0, size) != nullptr))
        refused.reason = "a zero byte in the text";
    else if (! juce::CharPointer_UTF8::isValidString (bytes, (int) size))
        refused.reason = "not UTF-8 text";

    if (refused.reason.isNotEmpty())
        return refused;

    return parseAnswer (juce::String::fromUTF8 (bytes, (int) size));
}

juce::String integrityMismatch (const Integrity& integrity, const void* data, size_t size)
{
    if (integrity.unusable)
        return "unusable size or digest in the entry";

    for (auto expected : integrity.sizes)
        if (expected != (juce::uint64) size)
            return "size mismatch (file " + juce::String ((juce::uint64) size) + " bytes, entry "
                 + juce::String (expected) + ")";

    if (! integrity.sha256.isEmpty())
    {
        const auto actual = juce::SHA256 (data, size).toHexString();

        for (const auto& expected : integrity.sha256)
            if (expected != actual)
                return "sha256 mismatch";
    }

    if (! integrity.md5.isEmpty())
    {
        const auto actual = juce::MD5 (data, size).toHexString();

        for (const auto& expected : integrity.md5)
            if (expected != actual)
                return "md5 mismatch";
    }

    return {};
}

bool matchesIntegrity (const Integrity& integrity, const void* data, size_t size)
{
    return integrityMismatch (integrity, data, size).isEmpty();
}

namespace
{
struct AddressParts
{
    juce::String scheme, host; // lower case
};

// Scheme and host of an absolute address, or nothing for one with spaces, control characters
// or backslashes, without "://" or without a host.
std::optional<AddressParts> splitAddress (const juce::String& address)
{
    for (auto p = address.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;

        if (c <= 0x20 || c == 0x7f || c == '\\')
            return std::nullopt;
    }

    const int schemeEnd = address.indexOf ("://");

    if (schemeEnd <= 0)
        return std::nullopt;

    const auto scheme = address.substring (0, schemeEnd).toLowerCase();
    const auto rest = address.substring (schemeEnd + 3);

    // The authority ends at the first path, query or fragment character.
    int authorityEnd = rest.length();

    for (auto stop : { '/', '?', '#' })
    {
        const int at = rest.indexOfChar (stop);

        if (at >= 0)
            authorityEnd = juce::jmin (authorityEnd, at);
    }

    auto authority = rest.substring (0, authorityEnd);
    authority = authority.fromLastOccurrenceOf ("@", false, false);

    juce::String host;

    if (authority.startsWithChar ('['))
    {
        const int close = authority.indexOfChar (']');

        if (close < 0)
            return std::nullopt;

        host = authority.substring (1, close);
    }
    else
    {
        host = authority.upToFirstOccurrenceOf (":", false, false);
    }

    host = host.toLowerCase();

    if (host.isEmpty())
        return std::nullopt;

    return AddressParts { scheme, host };
}

bool isLoopback (const AddressParts& parts)
{
    return parts.host == "127.0.0.1" || parts.host == "::1" || parts.host == "localhost";
}
} // namespace

bool isAcceptableFileAddress (const juce::String& address)
{
    const auto parts = splitAddress (address);

    if (! parts)
        return false;

    if (parts->scheme == "https")
        return true;

    return parts->scheme == "http" && isLoopback (*parts);
}

bool isAcceptableRedirect (const juce::String& from, const juce::String& to)
{
    // The origin was asked, so it passed the same rule; one that did not is no origin at all.
    if (! isAcceptableFileAddress (from) || ! isAcceptableFileAddress (to))
        return false;

    const auto origin = splitAddress (from);
    const auto target = splitAddress (to);

    return target->scheme == "https" || isLoopback (*origin);
}

juce::String addressOrigin (const juce::String& address)
{
    if (const auto parts = splitAddress (address))
        return parts->scheme + "://" + (parts->host.containsChar (':') ? "[" + parts->host + "]" : parts->host);

    // No host (file:///...): the scheme alone, when it is one.
    const int schemeEnd = address.indexOf ("://");
    const auto scheme = address.substring (0, schemeEnd);

    if (schemeEnd > 0 && scheme.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-."))
        return scheme.toLowerCase() + "://";

    return "an unreadable address";
}

juce::String displayFileName (int kind, const juce::String& version)
{
    const tevra::ModelTarget* target = nullptr;

    if (tevra::modelOfKind (kind, &target) == nullptr || target->fileNamePrefix == nullptr)
        return {};

    return target->fileNamePrefix + version + ".bin";
}

namespace message
{
// The window shows these through TRANS: windowText marks them for the catalogue's template.
static juce::String windowText (const char* chinese) { return juce::String::fromUTF8 (chinese); }

juce::String noConnection()     { return windowText (u8"无法连接升级服务器，请检查网络后重试"); }
juce::String unreadableAnswer() { return windowText (u8"升级服务器的回应无法识别"); }
juce::String noFile()           { return windowText (u8"没有找到可用的升级文件"); }
juce::String refusedAddress()   { return windowText (u8"升级文件地址不安全，已拒绝下载"); }
juce::String downloadFailed()   { return windowText (u8"文件下载失败，请重试"); }
juce::String fileTooLarge()     { return windowText (u8"升级文件过大，无法下载"); }
juce::String checksumFailed()   { return windowText (u8"升级文件校验失败"); }
juce::String noAddress()        { return windowText (u8"此版本没有设置升级服务器地址"); }

juce::String serverError (int statusCode)
{
    return juce::String::fromUTF8 (u8"升级服务器返回错误（HTTP ") + juce::String (statusCode)
         + juce::String::fromUTF8 (u8"）");
}
} // namespace message
} // namespace tevra::catalogue
