using System;

namespace Tq37
{
    /// <summary>
    /// A call of the tq37 library failed. Code is its result (1, 5, 7, 8, 12,
    /// 15; -1 for KX_GetRecord; 1 for DesCode with a malformed key setting),
    /// Name its RC_ name ("TQ37_DES_KEY" for the key setting, null for -1),
    /// Function the library function called. The message says what to check.
    /// </summary>
    public class Tq37Exception : Exception
    {
        public int Code { get; }
        public string Name { get; }
        public string Function { get; }

        public Tq37Exception(int code, string name, string function, string message)
            : base(function + ": " + (name != null ? name + " (" + code + ")" : "result " + code)
                   + ": " + message)
        {
            Code = code;
            Name = name;
            Function = function;
        }

        const string CheckLine = "is the device powered, the address right, the cable connected?";

        // The functions whose 15 may also be damaged check bytes: they pass
        // ReceiveReply's result on instead of collapsing it into 8.
        static bool PassesThrough(string function)
        {
            switch (function)
            {
                case "KX_CheckSelf": case "KX_SetNumber": case "ReadTimeFPC": case "ReadTcpPrmFPC":
                case "ReadEthMacFPC": case "ReadDataFPC": case "KX_ClearData":
                    return true;
                default:
                    return false;
            }
        }

        internal static Tq37Exception For(int code, string function, int port)
        {
            switch (code)
            {
                case -1:
                    return new Tq37Exception(code, null, function,
                        "the record value could not be read: the port cannot be opened, no reply"
                        + " came within 1 s, or the reply was damaged or from another address: "
                        + CheckLine);
                case 1:
                    return new Tq37Exception(code, "RC_PORT", function, PortText(port)
                        + " cannot be opened or configured: does it exist, is another program"
                        + " using it, may you open it?");
                case 5:
                    return new Tq37Exception(code, "RC_HEX", function,
                        "the value is not hexadecimal (0-9 and A-F, two per byte); nothing was sent.");
                case 7:
                    return new Tq37Exception(code, "RC_HEADER", function,
                        "no reply within 1 s, or a reply that does not begin like one: " + CheckLine);
                case 8:
                    return new Tq37Exception(code, "RC_EXCHANGE", function,
                        "no valid reply: none within 1 s, or a damaged one: " + CheckLine);
                case 12:
                    return new Tq37Exception(code, "RC_RANGE", function,
                        "the legacy device number must be 1 to 32; nothing was sent.");
                case 15:
                    string text;
                    if (PassesThrough(function))
                        text = "a reply came but not the expected one: damaged on the line (check"
                            + " bytes), from another address, or a refusal: is the address right, is"
                            + " anything else talking on the line?";
                    else if (function.StartsWith("Set", StringComparison.Ordinal)
                             || function == "ClearDataFPC")
                        text = "the device answered but did not accept: it refused the request, or"
                            + " the reply came from another address: is the value one the device"
                            + " takes, the address right?";
                    else
                        text = "the device answered but not as expected: the reply came from another"
                            + " address or has the wrong form: is the address right?";
                    return new Tq37Exception(code, "RC_REPLY", function, text);
                default:
                    return new Tq37Exception(code, null, function, "an unknown result of the library.");
            }
        }

        static string PortText(int port)
        {
            string com = "COM" + port;
            if (Environment.OSVersion.Platform != PlatformID.Unix)
                return com;
            string path = Environment.GetEnvironmentVariable("TQ37_COM" + port);
            if (string.IsNullOrEmpty(path))
                path = port > 0 ? "/dev/ttyS" + (port - 1) : null;
            return path != null ? com + " (" + path + ")" : com + " (no device: set TQ37_COM" + port + ")";
        }
    }
}
