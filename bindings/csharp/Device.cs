using System;
using System.Text;
using System.Text.RegularExpressions;

namespace Tq37
{
    /// <summary>
    /// One device on one serial line. <c>new Device("/dev/ttyUSB0", 5)</c> is device 5 on
    /// that line (<c>"COM7"</c> on Windows, <c>"rfc2217://host:4001"</c> or <c>"tcp://host:4001"</c>
    /// behind a device server): the binding gives the path or URL a COM number of its own,
    /// which the device holds until it is disposed. <c>new Device(3, 5)</c> is device 5 on COM3 as
    /// the host numbered it (on Linux the device in TQ37_COM3). Each property get or set and
    /// each method is one transaction: the port is opened, one request sent, one reply
    /// checked, the port closed. Failures throw <see cref="Tq37Exception"/> subclasses. The
    /// library orders calls on one port itself; the binding holds no lock during a call.
    /// </summary>
    public sealed class Device : IDisposable
    {
        /// <summary>The request address that reaches whichever device answers.</summary>
        public const int Any = 0xFFFF;

        const int RecordsCapacity = 1 + 8 * 127;

        Ports.Lease lease;
        int port;

        /// <summary>The COM number the device's calls use (the binding's own for a device by path).</summary>
        public int Port { get { return port; } }

        /// <summary>The device's path or URL as the library takes it; null for a numbered port.</summary>
        public string DeviceText { get; }

        /// <summary>The device's address; Any for whichever device answers.</summary>
        public int Address { get; private set; }

        /// <summary>Device address on the host's COM&lt;port&gt;, 0 to 255.</summary>
        public Device(int port, int address = Any)
        {
            CheckAddress(address);
            this.port = Ports.ClaimNumbered(port);
            Address = address;
        }

        /// <summary>Device address on the line at device: a path, a Windows device name, or a
        /// tcp:// or rfc2217:// URL (its host name is resolved to an address here).</summary>
        public Device(string device, int address = Any)
        {
            CheckAddress(address);
            DeviceText = Ports.DeviceText(device);
            lease = new Ports.Lease(DeviceText, 0, null);
            port = lease.Port;
            Address = address;
        }

        static void CheckAddress(int address)
        {
            if (address < 0 || address > 0xFFFF)
                throw new ArgumentOutOfRangeException(nameof(address), address, "an address is 0 to 65535");
        }

        /// <summary>This device's time-out: null for TQ37_TIMEOUT_MS or 1 s; 1 ms to 60 s in whole
        /// milliseconds. Only a device by path has one of its own: on a numbered port setting
        /// it throws InvalidOperationException (Ports.SetTimeout sets the port's).</summary>
        public TimeSpan? Timeout
        {
            get { return lease == null || lease.Milliseconds == 0 ? (TimeSpan?)null : TimeSpan.FromMilliseconds(lease.Milliseconds); }
            set
            {
                if (lease == null)
                    throw new InvalidOperationException("a numbered port's time-out is the port's, for every"
                        + " device on it: give the device by path, or set the port's with Ports.SetTimeout");
                RequireOpen();
                int milliseconds = value == null ? 0 : Ports.Milliseconds(value.Value, nameof(value));
                Hold(new Ports.Lease(DeviceText, milliseconds, lease.Keep));
            }
        }

        /// <summary>How long a device server's connection stays open between calls, in idle
        /// seconds, 1 to 3600 (TQ37_SetPortKeep): a device polled all day runs at the line's own
        /// speed. 0: one connection per call; null: as the URL's ?keep=SECONDS says. While it is
        /// kept the server's port is busy for every other client; Dispose lets it go. A serial
        /// line is opened per call whatever it says. Only a device by path or URL has one of its
        /// own: on a numbered port setting it throws InvalidOperationException (Ports.SetKeep
        /// sets the port's).</summary>
        public int? Keep
        {
            get { return lease == null ? null : lease.Keep; }
            set
            {
                if (lease == null)
                    throw new InvalidOperationException("a numbered port's keep is the port's, for every"
                        + " device on it: give the device by URL, or set the port's with Ports.SetKeep");
                RequireOpen();
                int? seconds = value == null ? (int?)null : Ports.KeepSeconds(value.Value, nameof(value));
                Hold(new Ports.Lease(DeviceText, lease.Milliseconds, seconds));
            }
        }

        // The next lease's number, then the one held before given back.
        void Hold(Ports.Lease next)
        {
            lease.Release();
            lease = next;
            port = next.Port;
        }

        /// <summary>Gives a device by path's COM number back; later calls throw ObjectDisposedException.</summary>
        public void Dispose()
        {
            if (lease != null)
                lease.Release();
        }

        // The port number, for a call: a disposed device makes none.
        int OpenPort { get { RequireOpen(); return port; } }

        void RequireOpen()
        {
            if (lease != null && lease.Released)
                throw new ObjectDisposedException(ToString());
        }

        /// <summary>Tq37.Device("/dev/ttyUSB0", 5), or Tq37.Device(3, Any).</summary>
        public override string ToString()
        {
            return "Tq37.Device(" + (DeviceText != null ? "\"" + DeviceText + "\"" : port.ToString()) + ", "
                + (Address == Any ? "Any" : Address.ToString()) + ")";
        }

        void Require(int result, string function)
        {
            if (result != 0)
                throw Tq37Exception.For(result, function, port, Address);
        }

        // These commands want the reply from the very address asked; a device
        // answers from its own, so sent to Any they would fail after acting.
        void Strict(string what)
        {
            if (Address == Any)
                throw new InvalidOperationException(what + " checks the reply address strictly: give"
                    + " the device's own address, not Any (new Device(port).Number reads it when one"
                    + " device is on the line)");
        }

        // ---- Checks and the record value

        /// <summary>The device confirms its address (KX_CheckSelf). Needs an address, not Any.</summary>
        public void Check()
        {
            Strict("Check()");
            RequireOpen();
            Require(Native.KX_CheckSelf(OpenPort, Address), "KX_CheckSelf");
        }

        /// <summary>True when a device answers (OnlineCheckFPC), false when none does.
        /// A port that cannot be opened or a wrong reply still throws.</summary>
        public bool Online()
        {
            RequireOpen();
            int result = Native.OnlineCheckFPC(OpenPort, Address);
            if (result == 8)
                return false;
            Require(result, "OnlineCheckFPC");
            return true;
        }

        /// <summary>The device's 16-bit record value (KX_GetRecord). Needs an address, not Any.
        /// The device answers it with the reply it gives for RelayOnTime: a status byte and the
        /// relay time, read here as one 16-bit number.</summary>
        public int Record
        {
            get
            {
                Strict("Record");
                RequireOpen();
                int value = Native.KX_GetRecord(OpenPort, Address);
                if (value < 0)
                    throw Tq37Exception.For(value, "KX_GetRecord", port, Address);
                return value;
            }
        }

        // ---- One-byte settings

        delegate int ByteReader(int port, int address, out byte value);

        byte ReadByte(ByteReader read, string function)
        {
            RequireOpen();
            byte value;
            Require(read(port, Address, out value), function);
            return value;
        }

        void SetByte(Func<int, int, int, int> set, byte value, string function)
        {
            RequireOpen();
            Require(set(port, Address, value), function);
        }

        /// <summary>The radio channel (SetChlFPC, ReadChlFPC).</summary>
        public byte Channel
        {
            get { return ReadByte(Native.ReadChlFPC, nameof(Native.ReadChlFPC)); }
            set { SetByte(Native.SetChlFPC, value, nameof(Native.SetChlFPC)); }
        }

        /// <summary>The Res setting (SetResFPC, ReadResFPC).</summary>
        public byte Res
        {
            get { return ReadByte(Native.ReadResFPC, nameof(Native.ReadResFPC)); }
            set { SetByte(Native.SetResFPC, value, nameof(Native.SetResFPC)); }
        }

        /// <summary>The buzzer, 0 off (SetBuzzerFPC, ReadBuzzerFPC).</summary>
        public byte Buzzer
        {
            get { return ReadByte(Native.ReadBuzzerFPC, nameof(Native.ReadBuzzerFPC)); }
            set { SetByte(Native.SetBuzzerFPC, value, nameof(Native.SetBuzzerFPC)); }
        }

        /// <summary>How long the relay stays on (SetRelayOnTimeFPC, ReadRelayOnTimeFPC).</summary>
        public byte RelayOnTime
        {
            get { return ReadByte(Native.ReadRelayOnTimeFPC, nameof(Native.ReadRelayOnTimeFPC)); }
            set { SetByte(Native.SetRelayOnTimeFPC, value, nameof(Native.SetRelayOnTimeFPC)); }
        }

        /// <summary>The former name of <see cref="RelayOnTime"/>.</summary>
        [Obsolete("Device.RelayTime is now Device.RelayOnTime")]
        public byte RelayTime
        {
            get { return RelayOnTime; }
            set { RelayOnTime = value; }
        }

        /// <summary>The ModeRst setting (SetModeRstFPC, ReadModeRstFPC).</summary>
        public byte ModeRst
        {
            get { return ReadByte(Native.ReadModeRstFPC, nameof(Native.ReadModeRstFPC)); }
            set { SetByte(Native.SetModeRstFPC, value, nameof(Native.SetModeRstFPC)); }
        }

        // ---- Hexadecimal-text values: each call gets a fresh buffer of its own

        /// <summary>The device clock (six BCD bytes YY MM DD hh mm ss, the year 2000 + YY;
        /// no time zone: read as DateTimeKind.Unspecified, in the device's own time). A
        /// DateTimeKind.Utc value written is converted to this computer's local time first; Local
        /// and Unspecified are written as they are. Years 2000 to 2099; milliseconds are dropped.</summary>
        public DateTime Clock
        {
            get
            {
                var text = new byte[12];
                Require(Native.ReadTimeFPC(OpenPort, Address, text), "ReadTimeFPC");
                byte[] raw = FromHex(text, 6);
                var f = new int[6];
                for (int i = 0; i < 6; ++i)
                {
                    if (raw[i] >> 4 > 9 || (raw[i] & 0x0F) > 9)
                        throw new FormatException("the device's clock " + Hex(raw) + " is no BCD date and time");
                    f[i] = (raw[i] >> 4) * 10 + (raw[i] & 0x0F);
                }
                try
                {
                    return new DateTime(2000 + f[0], f[1], f[2], f[3], f[4], f[5], DateTimeKind.Unspecified);
                }
                catch (ArgumentOutOfRangeException)
                {
                    throw new FormatException("the device's clock " + Hex(raw) + " is no date and time");
                }
            }
            set
            {
                // The device keeps no time zone: it is taken to keep this computer's local
                // time, as tq37 clock now sets it, so a UTC time is converted to local time.
                if (value.Kind == DateTimeKind.Utc)
                    value = value.ToLocalTime();
                if (value.Year < 2000 || value.Year > 2099)
                    throw new ArgumentOutOfRangeException(nameof(value), value,
                        "the device clock holds the years 2000 to 2099");
                int[] f = { value.Year - 2000, value.Month, value.Day, value.Hour, value.Minute, value.Second };
                var raw = new byte[6];
                for (int i = 0; i < 6; ++i)
                    raw[i] = (byte)((f[i] / 10) << 4 | f[i] % 10);
                Require(Native.SetTimeFPC(OpenPort, Address, Encoding.ASCII.GetBytes(Hex(raw))), "SetTimeFPC");
            }
        }

        /// <summary>The network block. Read, it is a new Network; written, its four values are sent.</summary>
        public Network Network
        {
            get
            {
                var text = new byte[40];
                Require(Native.ReadTcpPrmFPC(OpenPort, Address, text), "ReadTcpPrmFPC");
                return Network.FromBytes(FromHex(text, Network.Size));
            }
            set
            {
                if (value == null)
                    throw new ArgumentNullException(nameof(value));
                // 20 bytes of text, of which the line carries the first 14.
                byte[] text = Encoding.ASCII.GetBytes(Hex(value.ToBytes()) + new string('0', 12));
                Require(Native.SetTcpPrmFPC(OpenPort, Address, text), "SetTcpPrmFPC");
            }
        }

        static readonly Regex EthernetShape =
            new Regex("^[0-9A-Za-z]{2}([:-]?)([0-9A-Za-z]{2}\\1){4}[0-9A-Za-z]{2}$", RegexOptions.CultureInvariant);

        /// <summary>The Ethernet hardware address as "01:23:45:67:89:AB". Written as that, with
        /// "-" between the pairs, or as 12 digits; digits that are not hexadecimal throw
        /// Tq37Exception with Code 5.</summary>
        public string Ethernet
        {
            get
            {
                var text = new byte[12];
                Require(Native.ReadEthMacFPC(OpenPort, Address, text), "ReadEthMacFPC");
                byte[] raw = FromHex(text, 6);
                var parts = new string[6];
                for (int i = 0; i < 6; ++i)
                    parts[i] = raw[i].ToString("X2");
                return string.Join(":", parts);
            }
            set
            {
                if (value == null)
                    throw new ArgumentNullException(nameof(value));
                if (!EthernetShape.IsMatch(value))
                    throw new ArgumentException("an Ethernet address is like 01:23:45:67:89:AB, not '"
                        + value + "'", nameof(value));
                byte[] text = Encoding.ASCII.GetBytes(value.Replace(":", "").Replace("-", ""));
                Require(Native.SetEthMacFPC(OpenPort, Address, text), "SetEthMacFPC");
            }
        }

        // ---- Device number

        /// <summary>The device number of whichever device answers (ReadMacFPC): the request
        /// goes to Any whatever this Device's address.</summary>
        public ushort Number
        {
            get
            {
                var number = new byte[2];
                Require(Native.ReadMacFPC(OpenPort, number), "ReadMacFPC");
                return (ushort)(number[0] << 8 | number[1]);
            }
        }

        /// <summary>Gives the device a new number (SetMacFPC); Address becomes it. A device that
        /// takes its new number answers under it, which the library reports as 15 for a
        /// request sent to the old number; the new number is then confirmed with KX_CheckSelf.</summary>
        public void Renumber(ushort number)
        {
            int result = Native.SetMacFPC(OpenPort, Address, number);
            if (result == 15 && Address != Any && number != Address)
            {
                var refused = Tq37Exception.For(result, "SetMacFPC", port, Address);
                if (Native.KX_CheckSelf(port, number) != 0)
                    throw refused;
                result = 0;
            }
            Require(result, "SetMacFPC");
            Address = number;
        }

        /// <summary>Gives the device a number 1 to 32 (KX_SetNumber); Address becomes it. Any
        /// other number throws Tq37Exception with Code 12 and sends nothing.</summary>
        public void SetNumberLegacy(ushort number)
        {
            Require(Native.KX_SetNumber(OpenPort, Address, number), "KX_SetNumber");
            Address = number;
        }

        // ---- Records and clearing

        /// <summary>The device's data records (ReadDataFPC), each 4 bytes, in the device's order.</summary>
        public byte[][] Records()
        {
            var text = new byte[RecordsCapacity];
            Require(Native.ReadDataFPC(OpenPort, Address, 0, text), "ReadDataFPC");
            var records = new byte[text[0]][];
            for (int i = 0; i < records.Length; ++i)
            {
                var one = new byte[8];
                Array.Copy(text, 1 + 8 * i, one, 0, 8);
                records[i] = FromHex(one, 4);
            }
            return records;
        }

        /// <summary>The device clears its data (ClearDataFPC). Needs an address, not Any.</summary>
        public void Clear()
        {
            Strict("Clear()");
            byte echo;
            Require(Native.ClearDataFPC(OpenPort, Address, out echo), "ClearDataFPC");
        }

        /// <summary>The device clears its data (KX_ClearData, the older command). Needs an address.</summary>
        public void ClearLegacy()
        {
            Strict("ClearLegacy()");
            Require(Native.KX_ClearData(OpenPort, Address), "KX_ClearData");
        }

        // ---- Hexadecimal text

        internal static string Hex(byte[] raw)
        {
            var text = new StringBuilder(2 * raw.Length);
            foreach (byte b in raw)
                text.Append(b.ToString("X2"));
            return text.ToString();
        }

        // The bytes whose hexadecimal text stands at the start of text.
        internal static byte[] FromHex(byte[] text, int count)
        {
            var raw = new byte[count];
            for (int i = 0; i < count; ++i)
                raw[i] = Convert.ToByte(Encoding.ASCII.GetString(text, 2 * i, 2), 16);
            return raw;
        }
    }
}
