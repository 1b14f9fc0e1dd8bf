using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

namespace Tq37
{
    /// <summary>
    /// What the library recorded of one command call (TQ37_LastCall): the request, the
    /// time-out that applied, what went wrong and where, the device as it was opened.
    /// </summary>
    public sealed class CallRecord
    {
        static readonly string[] FaultNames = {
            "none", "argument", "setting", "system", "busy", "no reply", "short header",
            "bad header", "too long", "short body", "check bytes", "address", "refused", "form",
        };

        /// <summary>What the function returned.</summary>
        public int Result { get; }
        /// <summary>The port argument as given: COM&lt;Port &amp; 0xFF&gt;.</summary>
        public int Port { get; }
        /// <summary>The request address.</summary>
        public int Address { get; }
        /// <summary>The command code of the request.</summary>
        public int Command { get; }
        /// <summary>The time-out that applied; null when none could be read.</summary>
        public TimeSpan? Timeout { get; }
        /// <summary>From the call's start to its end, the wait for the port included.</summary>
        public TimeSpan Duration { get; }
        /// <summary>What went wrong: "none", "setting", "system", "busy", "no reply", "short header",
        /// "bad header", "too long", "short body", "check bytes", "address", "refused", "form"
        /// or "argument".</summary>
        public string Fault { get; }
        /// <summary>errno (POSIX) or GetLastError() (Windows) of a failed system call; 0 when the
        /// failure was not the system's.</summary>
        public int OsError { get; }
        /// <summary>The step that failed ("open", "read header", ...), "" when none did.</summary>
        public string Step { get; }
        /// <summary>The system call that failed, or "".</summary>
        public string OsCall { get; }
        /// <summary>Why, in English: the system's text or the library's own sentence.</summary>
        public string ErrorText { get; }
        /// <summary>The device as opened (or as it was to be).</summary>
        public string Device { get; }
        /// <summary>The request frame as sent.</summary>
        public byte[] Request { get; }
        /// <summary>Every byte of the reply that arrived.</summary>
        public byte[] Reply { get; }

        internal CallRecord(CallRecordStructure raw)
        {
            Result = raw.Result;
            Port = raw.Port;
            Address = (int)raw.Address;
            Command = (int)raw.Command;
            Timeout = raw.TimeoutMs == 0 ? (TimeSpan?)null : TimeSpan.FromMilliseconds(raw.TimeoutMs);
            Duration = TimeSpan.FromTicks(raw.DurationUs * 10L);
            Fault = raw.Fault < FaultNames.Length ? FaultNames[raw.Fault] : raw.Fault.ToString();
            OsError = raw.OsError;
            Step = Text(raw.Step);
            OsCall = Text(raw.OsCall);
            ErrorText = Text(raw.ErrorText);
            Device = Text(raw.Device);
            Request = Bytes(raw.Request, raw.RequestLength);
            Reply = Bytes(raw.Reply, raw.ReplyLength);
        }

        static string Text(byte[] field)
        {
            int end = Array.IndexOf(field, (byte)0);
            return Encoding.UTF8.GetString(field, 0, end < 0 ? field.Length : end);
        }

        static byte[] Bytes(byte[] field, uint length)
        {
            var bytes = new byte[Math.Min(length, (uint)field.Length)];
            Array.Copy(field, bytes, bytes.Length);
            return bytes;
        }

        /// <summary>This thread's record of its last command call, or null before any.</summary>
        public static CallRecord Last()
        {
            var raw = new CallRecordStructure { Size = (uint)Marshal.SizeOf(typeof(CallRecordStructure)) };
            return Native.TQ37_LastCall(ref raw) == 0 ? new CallRecord(raw) : null;
        }
    }

    /// <summary>
    /// A call of the tq37 library failed. ErrorCode is its result (1, 5, 7, 8, 12, 15; -1 for
    /// KX_GetRecord; 1 for DesCode with a malformed key setting; -2 when the library could not
    /// be loaded), Name its RC_ name, Function the library function called, Call the library's
    /// record of the call. The message says what happened and what to check. The subclasses
    /// sort the failures by kind.
    /// </summary>
    public class Tq37Exception : Exception
    {
        /// <summary>The library's result, as returned.</summary>
        public int ErrorCode { get; }
        /// <summary>The same as ErrorCode.</summary>
        public int Code { get { return ErrorCode; } }
        /// <summary>The RC_ name of ErrorCode; null for -1 and -2.</summary>
        public string Name { get; }
        /// <summary>The library function called.</summary>
        public string Function { get; }
        /// <summary>The library's record of the call; null where it keeps none (DesCode, the load).</summary>
        public CallRecord Call { get; }

        /// <summary>A failure with its code, name, function and message.</summary>
        public Tq37Exception(int code, string name, string function, string message, CallRecord call = null)
            : base(function + ": " + (name != null ? name + " (" + code + ")" : "result " + code) + ": " + message)
        {
            ErrorCode = code;
            Name = name;
            Function = function;
            Call = call;
            HResult = code;
        }

        /// <summary>A failure that is no call's result: the message as it stands.</summary>
        private protected Tq37Exception(int code, string function, string message)
            : base(message)
        {
            ErrorCode = code;
            Function = function;
            HResult = code;
        }

        const string CheckLine = "is the device powered, the address right, the cable connected?";

        static string NameOf(int code)
        {
            switch (code)
            {
                case 1: return "RC_PORT";
                case 5: return "RC_HEX";
                case 7: return "RC_HEADER";
                case 8: return "RC_EXCHANGE";
                case 12: return "RC_RANGE";
                case 15: return "RC_REPLY";
                default: return null;
            }
        }

        // The exception for a failed call, made right after it on the same thread,
        // so that the library's record is that call's.
        internal static Tq37Exception For(int code, string function, int port, int address)
        {
            CallRecord call = CallRecord.Last();
            if (call != null && (call.Result != code || call.Port != port))
                call = null;
            string name = NameOf(code);
            string fault = call != null ? call.Fault : "";
            int kind = code;
            if (code == -1)  // KX_GetRecord's -1 stands for every failure: the record says which
            {
                switch (fault)
                {
                    case "setting": case "system": case "busy": kind = 1; break;
                    case "no reply": case "short header": case "bad header": case "too long": case "short body": kind = 7; break;
                    case "check bytes": case "address": case "refused": case "form": kind = 15; break;
                }
            }
            switch (kind)
            {
                case 1:
                    return new PortException(code, name, function, PortMessage(call, port), call);
                case 5:
                    return new HexException(code, name, function,
                        "the value is not hexadecimal (0-9 and A-F, two per byte); nothing was sent.", call);
                case 7:
                case 8:
                    return new NoReplyException(code, name, function, NoReplyMessage(code, call, address), call);
                case 12:
                    return new RangeException(code, name, function,
                        "the legacy device number must be 1 to 32; nothing was sent.", call);
                case 15:
                    return new ReplyException(code, name, function, ReplyMessage(call, function), call);
                case -1:
                    return new Tq37Exception(code, null, function, "the record value could not be read: the"
                        + " port cannot be opened, no reply came, or the reply was damaged or from another"
                        + " address: " + CheckLine, call);
                default:
                    return new Tq37Exception(code, name, function, "an unknown result of the library.", call);
            }
        }

        static string TimeoutText(CallRecord call)
        {
            if (call == null || call.Timeout == null)
                return "the time-out";
            long ms = (long)call.Timeout.Value.TotalMilliseconds;
            return ms % 1000 == 0 ? ms / 1000 + " s" : ms + " ms";
        }

        static string PortMessage(CallRecord call, int port)
        {
            string com = "COM" + (port & 0xFF);
            if (call == null)
                return com + " cannot be opened or configured: does it exist, is another program using it, may you open it?";
            string device = call.Device.Length > 0 ? call.Device : com;
            if (call.Fault == "setting")
                return com + ": " + call.ErrorText + "; nothing was opened: correct or unset the setting.";
            if (call.Fault == "busy")
                return device + " is held by another program (" + call.Step + ": " + call.ErrorText
                    + "): close it there, then try again.";
            string reason = call.Step.Length > 0 ? call.Step + ": " : "";
            if (call.OsCall.Length > 0 && call.OsCall != call.Step)
                reason += call.OsCall + ": ";
            reason += call.ErrorText;
            string advice;
            bool windows = Environment.OSVersion.Platform != PlatformID.Unix;
            if (windows ? call.OsError == 2 || call.OsError == 3 : call.OsError == 2)  // ENOENT; ERROR_FILE_NOT_FOUND, _PATH_NOT_FOUND
                advice = "no such device: is it plugged in, is the path right?";
            else if (windows ? call.OsError == 5 : call.OsError == 13 || call.OsError == 1)  // EACCES, EPERM; ERROR_ACCESS_DENIED
                advice = windows ? "access denied: is another program using it?"
                                 : "permission denied: may you open it? Join the group that owns it, or ask who owns it to let you (ls -l shows them).";
            else
                advice = "does it exist, is another program using it, may you open it?";
            return device + " cannot be used (" + reason + "): " + advice;
        }

        static string NoReplyMessage(int code, CallRecord call, int address)
        {
            string within = TimeoutText(call);
            string where = call != null && call.Device.Length > 0 ? " on " + call.Device : "";
            string who = address == Tq37.Device.Any ? "any device" : "address " + address;
            string fault = call != null ? call.Fault : "";
            string what;
            if (fault == "short header" || fault == "bad header" || fault == "too long")
                what = "a reply from " + who + where + " that does not begin like one (" + fault + ")";
            else if (fault == "short body")
                what = "a reply from " + who + where + " cut short: its body did not arrive within " + within;
            else if (fault == "check bytes")
                what = "a reply from " + who + where + " damaged on the line (check bytes)";
            else if (code == 8 && fault != "no reply")
                what = "no valid reply from " + who + where + " within " + within + " (none, or a damaged one)";
            else
                what = "no reply from " + who + where + " within " + within;
            return what + ": " + CheckLine;
        }

        static string ReplyMessage(CallRecord call, string function)
        {
            switch (call != null ? call.Fault : "")
            {
                case "refused":
                    return "the device refused the request (status byte 0): is the value one the device takes?";
                case "address":
                    return "the reply came from another address: is the address right, is another device answering for it?";
                case "check bytes":
                    return "the reply was damaged on the line (check bytes): is anything else talking on the line, is the cable sound?";
                case "form":
                    return "the reply is not in the form this command expects: is the device one of ours?";
            }
            if (function.StartsWith("Set", StringComparison.Ordinal) || function == "ClearDataFPC")
                return "the device answered but did not accept: it refused the request, or the reply came"
                    + " from another address: is the value one the device takes?";
            return "a reply came but not the expected one: is the address right?";
        }
    }

    /// <summary>1: the serial port cannot be opened or configured. OsError is the system's error
    /// number (0 when the cause was not the system's: a setting that names no device, a
    /// malformed time-out, another program holding the line), Device the device.</summary>
    public class PortException : Tq37Exception
    {
        /// <summary>errno (POSIX) or GetLastError() (Windows), 0 when not the system's.</summary>
        public int OsError { get { return Call != null ? Call.OsError : 0; } }
        /// <summary>The device as opened, or null.</summary>
        public string Device { get { return Call != null && Call.Device.Length > 0 ? Call.Device : null; } }

        internal PortException(int code, string name, string function, string message, CallRecord call)
            : base(code, name, function, message, call) { }
    }

    /// <summary>5: a text handed to the library is not hexadecimal; nothing was sent.</summary>
    public class HexException : Tq37Exception
    {
        internal HexException(int code, string name, string function, string message, CallRecord call)
            : base(code, name, function, message, call) { }
    }

    /// <summary>7, or 8 of the collapsed style: no valid reply came within the time-out.</summary>
    public class NoReplyException : Tq37Exception
    {
        internal NoReplyException(int code, string name, string function, string message, CallRecord call)
            : base(code, name, function, message, call) { }
    }

    /// <summary>12: the legacy device number is not 1 to 32; nothing was sent.</summary>
    public class RangeException : Tq37Exception
    {
        internal RangeException(int code, string name, string function, string message, CallRecord call)
            : base(code, name, function, message, call) { }
    }

    /// <summary>15: a reply came, but not the one expected: a refusal, another address, damaged
    /// check bytes, the wrong form.</summary>
    public class ReplyException : Tq37Exception
    {
        internal ReplyException(int code, string name, string function, string message, CallRecord call)
            : base(code, name, function, message, call) { }
    }

    /// <summary>DesCode refused to work: the key setting TQ37_DES_KEY was malformed when the
    /// library was loaded.</summary>
    public class DesKeyException : Tq37Exception
    {
        internal DesKeyException(string message) : base(1, "TQ37_DES_KEY", "DesCode", message) { }
    }

    /// <summary>-2: the library could not be loaded; the message says each place it was looked
    /// for and why it did not load there.</summary>
    public class LibraryException : Tq37Exception
    {
        internal LibraryException(string message) : base(-2, "load", message) { }
    }
}
