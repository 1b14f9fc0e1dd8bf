// The C# binding against tq37-sim on pseudo-terminals, through the real
// libtq37.so.1 beside the test program. Each test starts its own virtual
// devices; TQ37_SIM names the tq37-sim program. Exit status 0 when every test
// passed.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Net;
using System.Threading;
using Tq37;

sealed class Sim : IDisposable
{
    static int nextPort = 10;
    readonly Process process;
    readonly string folder;
    public readonly int Port;

    public Sim(params string[] arguments)
    {
        string program = Environment.GetEnvironmentVariable("TQ37_SIM");
        if (string.IsNullOrEmpty(program))
            throw new InvalidOperationException("TQ37_SIM names no tq37-sim");
        folder = Path.Combine(Path.GetTempPath(), "tq37-cs-" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(folder);
        string pathFile = Path.Combine(folder, "path");
        var start = new ProcessStartInfo(program,
            "--print-path-file " + pathFile + " " + string.Join(" ", arguments))
        {
            UseShellExecute = false,
            RedirectStandardOutput = true,
        };
        process = Process.Start(start);
        process.OutputDataReceived += (sender, e) => { };
        process.BeginOutputReadLine();
        var deadline = DateTime.UtcNow.AddSeconds(10);
        while (!File.Exists(pathFile))
        {
            if (process.HasExited || DateTime.UtcNow > deadline)
                throw new InvalidOperationException("tq37-sim " + string.Join(" ", arguments) + " did not come up");
            Thread.Sleep(10);
        }
        Port = nextPort++;
        // Mono passes this on to the process environment that the library reads.
        Environment.SetEnvironmentVariable("TQ37_COM" + Port, File.ReadAllText(pathFile).Trim());
    }

    public void Dispose()
    {
        Environment.SetEnvironmentVariable("TQ37_COM" + Port, null);
        if (!process.HasExited)
        {
            process.Kill();
            process.WaitForExit(10000);
        }
        Directory.Delete(folder, true);
    }
}

static class Assert
{
    public static void Equal<T>(T expected, T actual, string what = "value")
    {
        if (!EqualityComparer<T>.Default.Equals(expected, actual))
            throw new Exception(what + ": expected " + expected + ", got " + actual);
    }

    public static void True(bool condition, string what)
    {
        if (!condition)
            throw new Exception(what);
    }

    public static E Throws<E>(Action action) where E : Exception
    {
        try
        {
            action();
        }
        catch (E e)
        {
            return e;
        }
        catch (Exception e)
        {
            throw new Exception("expected " + typeof(E).Name + ", got " + e.GetType().Name + ": " + e.Message);
        }
        throw new Exception("expected " + typeof(E).Name + ", nothing was thrown");
    }

    public static void Failure(Action action, int code, string name, string function)
    {
        var e = Throws<Tq37Exception>(action);
        Equal(code, e.Code, "Code");
        Equal(name, e.Name, "Name");
        Equal(function, e.Function, "Function");
    }
}

static class Tests
{
    static readonly byte[][] DefaultRecords = {
        new byte[] { 0x00, 0x12, 0xD6, 0x87 }, new byte[] { 0x00, 0x12, 0xD6, 0x88 },
        new byte[] { 0x01, 0xA0, 0x33, 0x01 }, new byte[] { 0x00, 0x00, 0x7B, 0x02 },
        new byte[] { 0x0F, 0xFF, 0x00, 0x01 },
    };

    static string Text(byte[][] records)
    {
        return string.Join(" ", records.Select(r => BitConverter.ToString(r)));
    }

    static byte[] Bytes(string hex)
    {
        return Enumerable.Range(0, hex.Length / 2).Select(i => Convert.ToByte(hex.Substring(2 * i, 2), 16)).ToArray();
    }

    static void ByteSettings()
    {
        using (var sim = new Sim())
        {
            var d = new Device(sim.Port, 1);
            // name, the simulator's default for device 1, a value to write, get, set
            var settings = new[] {
                Tuple.Create("Channel", (byte)1, (byte)42, (Func<byte>)(() => d.Channel), (Action<byte>)(v => d.Channel = v)),
                Tuple.Create("Res", (byte)0, (byte)254, (Func<byte>)(() => d.Res), (Action<byte>)(v => d.Res = v)),
                Tuple.Create("Buzzer", (byte)1, (byte)0, (Func<byte>)(() => d.Buzzer), (Action<byte>)(v => d.Buzzer = v)),
                Tuple.Create("RelayTime", (byte)5, (byte)9, (Func<byte>)(() => d.RelayTime), (Action<byte>)(v => d.RelayTime = v)),
                Tuple.Create("ModeRst", (byte)0, (byte)128, (Func<byte>)(() => d.ModeRst), (Action<byte>)(v => d.ModeRst = v)),
            };
            foreach (var s in settings)
            {
                Assert.Equal(s.Item2, s.Item4(), s.Item1 + " default");
                s.Item5(s.Item3);
                Assert.Equal(s.Item3, s.Item4(), s.Item1 + " read back");
            }
        }
    }

    static void RecordIsTheRelayTimeReply()
    {
        using (var sim = new Sim())
        {
            var d = new Device(sim.Port, 1);
            d.RelayTime = 7;
            Assert.Equal(0x0107, d.Record, "Record");
            Assert.True(d.Online(), "Online");
            d.Check();
        }
    }

    static void Clock()
    {
        using (var sim = new Sim())
        {
            var d = new Device(sim.Port, 1);
            var written = new DateTime(2031, 5, 17, 8, 9, 10);
            d.Clock = written;
            TimeSpan ahead = d.Clock - written;
            Assert.True(ahead >= TimeSpan.Zero && ahead <= TimeSpan.FromSeconds(3), "clock read back " + ahead);
            Assert.Throws<ArgumentOutOfRangeException>(() => d.Clock = new DateTime(1999, 12, 31));
            Assert.Throws<ArgumentOutOfRangeException>(() => d.Clock = new DateTime(2100, 1, 1));
        }
    }

    static void NetworkReadWrite()
    {
        using (var sim = new Sim())
        {
            var d = new Device(sim.Port, 1);
            Assert.Equal(new Network(IPAddress.Parse("192.168.1.101"), IPAddress.Parse("255.255.255.0"),
                                     IPAddress.Parse("192.168.1.1"), 5000), d.Network, "default network");
            var written = new Network { Ip = IPAddress.Parse("10.1.2.3"), Mask = IPAddress.Parse("255.255.0.0"),
                                        Gateway = IPAddress.Parse("10.1.0.254"), Port = 65535 };
            d.Network = written;
            Assert.Equal(written, d.Network, "network read back");
            written.Ip = IPAddress.IPv6Loopback;
            Assert.Throws<InvalidOperationException>(() => d.Network = written);
        }
    }

    static void NetworkBytes()
    {
        byte[] raw = { 192, 168, 1, 10, 255, 255, 255, 0, 192, 168, 1, 1, 0x13, 0x88 };
        byte[] copy = (byte[])raw.Clone();
        var network = Network.FromBytes(raw);
        Assert.Equal("ip 192.168.1.10, mask 255.255.255.0, gateway 192.168.1.1, port 5000", network.ToString());
        Assert.Equal(BitConverter.ToString(raw), BitConverter.ToString(network.ToBytes()));
        Assert.Equal(BitConverter.ToString(copy), BitConverter.ToString(raw), "caller's bytes");
        Assert.Throws<ArgumentException>(() => Network.FromBytes(new byte[13]));
    }

    static void Ethernet()
    {
        // written, read back
        var cases = new[] {
            Tuple.Create("0A:1B:2C:3D:4E:5F", "0A:1B:2C:3D:4E:5F"),
            Tuple.Create("0a-1b-2c-3d-4e-5f", "0A:1B:2C:3D:4E:5F"),
            Tuple.Create("A1B2C3D4E5F6", "A1:B2:C3:D4:E5:F6"),
        };
        foreach (var c in cases)
        {
            using (var sim = new Sim())
            {
                var d = new Device(sim.Port, 1);
                Assert.Equal("02:00:5E:10:00:01", d.Ethernet, "default Ethernet address");
                d.Ethernet = c.Item1;
                Assert.Equal(c.Item2, d.Ethernet, "Ethernet read back");
            }
        }
        using (var sim = new Sim())
        {
            var d = new Device(sim.Port, 1);
            foreach (string bad in new[] { "0A:1B:2C:3D:4E", "0A:1B-2C:3D:4E:5F", "0A1B2C3D4E5F00", "" })
                Assert.Throws<ArgumentException>(() => d.Ethernet = bad);
            Assert.Failure(() => d.Ethernet = "0G:1B:2C:3D:4E:5F", 5, "RC_HEX", "SetEthMacFPC");
        }
    }

    static void NumberAndRenumber()
    {
        using (var sim = new Sim("--address", "4"))
        {
            var d = new Device(sim.Port, 4);
            Assert.Equal((ushort)4, new Device(sim.Port).Number, "Number");
            d.Renumber(300);  // the reply comes from 300, the check confirms it
            Assert.Equal(300, d.Address, "Address after Renumber");
            d.Check();
            Assert.Equal((ushort)300, new Device(sim.Port).Number, "Number after Renumber");
            Assert.Failure(() => d.Renumber(0), 15, "RC_REPLY", "SetMacFPC");  // refused by the device
            Assert.Equal(300, d.Address, "Address after a refused Renumber");
            var any = new Device(sim.Port);
            any.Renumber(12);
            Assert.Equal(12, any.Address, "Address after Renumber through Any");
        }
    }

    static void SetNumberLegacy()
    {
        using (var sim = new Sim())
        {
            var d = new Device(sim.Port, 1);
            foreach (ushort bad in new ushort[] { 0, 33, 0xFFFF })
                Assert.Failure(() => d.SetNumberLegacy(bad), 12, "RC_RANGE", "KX_SetNumber");
            Assert.Equal(1, d.Address, "Address after refused numbers");
            d.SetNumberLegacy(32);
            Assert.Equal(32, d.Address, "Address");
            d.Check();
        }
    }

    static void RecordsAndClear()
    {
        using (var sim = new Sim())
        {
            var d = new Device(sim.Port, 1);
            Assert.Equal(Text(DefaultRecords), Text(d.Records()), "records");
            d.Clear();
            Assert.Equal(0, d.Records().Length, "records after Clear");
        }
        using (var sim = new Sim())
        {
            var d = new Device(sim.Port, 1);
            d.ClearLegacy();
            Assert.Equal(0, d.Records().Length, "records after ClearLegacy");
        }
    }

    static void StrictCommandsToAny()
    {
        using (var sim = new Sim())
        {
            var any = new Device(sim.Port);
            Assert.Throws<InvalidOperationException>(() => any.Check());
            Assert.Throws<InvalidOperationException>(() => { int r = any.Record; });
            Assert.Throws<InvalidOperationException>(() => any.Clear());
            Assert.Throws<InvalidOperationException>(() => any.ClearLegacy());
            Assert.Equal(5, any.Records().Length, "records: nothing was sent");
        }
        Assert.Throws<ArgumentOutOfRangeException>(() => new Device(256, 1));
        Assert.Throws<ArgumentOutOfRangeException>(() => new Device(1, 0x10000));
    }

    static void Failures()
    {
        // simulator faults, the call, Code, Name, Function
        var cases = new[] {
            Tuple.Create("--silent", (Action<Device>)(d => d.Check()), 7, "RC_HEADER", "KX_CheckSelf"),
            Tuple.Create("--silent", (Action<Device>)(d => { byte c = d.Channel; }), 8, "RC_EXCHANGE", "ReadChlFPC"),
            Tuple.Create("--silent", (Action<Device>)(d => { int r = d.Record; }), -1, (string)null, "KX_GetRecord"),
            Tuple.Create("--damage-check", (Action<Device>)(d => d.Check()), 15, "RC_REPLY", "KX_CheckSelf"),
            Tuple.Create("--damage-check", (Action<Device>)(d => { byte b = d.Buzzer; }), 8, "RC_EXCHANGE", "ReadBuzzerFPC"),
            Tuple.Create("--wrong-address", (Action<Device>)(d => d.Records()), 15, "RC_REPLY", "ReadDataFPC"),
            Tuple.Create("--refuse", (Action<Device>)(d => d.Res = 3), 15, "RC_REPLY", "SetResFPC"),
            Tuple.Create("--refuse", (Action<Device>)(d => d.Online()), 15, "RC_REPLY", "OnlineCheckFPC"),
            Tuple.Create("", (Action<Device>)(d => d.Channel = 0xFF), 15, "RC_REPLY", "SetChlFPC"),
        };
        foreach (var c in cases)
        {
            using (var sim = c.Item1.Length > 0 ? new Sim(c.Item1) : new Sim())
                Assert.Failure(() => c.Item2(new Device(sim.Port, 1)), c.Item3, c.Item4, c.Item5);
        }
        using (var sim = new Sim("--silent"))
        {
            Assert.True(!new Device(sim.Port).Online(), "Online with no device answering");
            var e = Assert.Throws<Tq37Exception>(() => new Device(sim.Port, 1).ClearLegacy());
            Assert.True(e.Message.Contains("is the device powered, the address right"), e.Message);
        }
        Environment.SetEnvironmentVariable("TQ37_COM200", "/nonexistent/tq37-no-such-tty");
        var port = Assert.Throws<Tq37Exception>(() => new Device(200, 1).Online());
        Assert.Equal("RC_PORT", port.Name, "Name");
        Assert.True(port.Message.Contains("tq37-no-such-tty"), port.Message);
        Environment.SetEnvironmentVariable("TQ37_COM200", null);
    }

    static void Des()
    {
        // block, ciphertext under the built-in key (OpenSSL's DES-ECB of the same block)
        var cases = new[] {
            Tuple.Create("0123456789ABCDEF", "C290B99D116647A7"),
            Tuple.Create("0000000000000000", "88C9C40929089A87"),
        };
        foreach (var c in cases)
        {
            byte[] block = Bytes(c.Item1);
            Assert.Equal(c.Item2, BitConverter.ToString(Tq37.Des.Encrypt(block)).Replace("-", ""), "Encrypt");
            Assert.Equal(c.Item1, BitConverter.ToString(block).Replace("-", ""), "caller's block");
            Assert.Equal(c.Item1, BitConverter.ToString(Tq37.Des.Decrypt(Bytes(c.Item2))).Replace("-", ""), "Decrypt");
        }
        Assert.Throws<ArgumentException>(() => Tq37.Des.Encrypt(new byte[7]));
    }

    // The key setting is read when the library loads: a second process each.
    static void DesKeySetting()
    {
        // TQ37_DES_KEY, the expected output of the child
        var cases = new[] {
            Tuple.Create("133457799bbcdff1", "85E813540F0AB405"),
            Tuple.Create("133457799BBCDFF", "1 TQ37_DES_KEY DesCode"),
            Tuple.Create("13345779 BBCDFF1", "1 TQ37_DES_KEY DesCode"),
        };
        foreach (var c in cases)
        {
            var start = new ProcessStartInfo("mono", "--debug Tq37Tests.exe --des-child")
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
            };
            start.EnvironmentVariables["TQ37_DES_KEY"] = c.Item1;
            using (var child = Process.Start(start))
            {
                string output = child.StandardOutput.ReadToEnd().Trim();
                child.WaitForExit();
                Assert.Equal(c.Item2, output, "with TQ37_DES_KEY=" + c.Item1);
            }
        }
    }

    static int DesChild()
    {
        try
        {
            Console.WriteLine(BitConverter.ToString(Tq37.Des.Encrypt(Bytes("0123456789ABCDEF"))).Replace("-", ""));
        }
        catch (Tq37Exception e)
        {
            Console.WriteLine(e.Code + " " + e.Name + " " + e.Function);
        }
        return 0;
    }

    static void Tracing()
    {
        using (var sim = new Sim())
        {
            var d = new Device(sim.Port, 1);
            string path = Path.Combine(Path.GetTempPath(), "tq37-cs-trace-" + Guid.NewGuid().ToString("N") + ".log");
            try
            {
                using (new TraceFile(path))
                {
                    d.Channel = 6;
                    Assert.Equal((byte)6, d.Channel, "Channel");
                }
                d.Channel = 7;  // after Dispose: not traced
                string[] lines = File.ReadAllLines(path);
                Assert.Equal(2, lines.Length, "trace lines");
                Assert.True(lines.All(l => l.EndsWith("result 0", StringComparison.Ordinal)), string.Join("\n", lines));
            }
            finally
            {
                File.Delete(path);
            }
            Assert.Throws<IOException>(() => new TraceFile("/nonexistent/tq37-folder/trace.log"));
        }
    }

    static int Main(string[] arguments)
    {
        if (arguments.Length == 1 && arguments[0] == "--des-child")
            return DesChild();
        var tests = new List<Tuple<string, Action>> {
            Tuple.Create("ByteSettings", (Action)ByteSettings),
            Tuple.Create("RecordIsTheRelayTimeReply", (Action)RecordIsTheRelayTimeReply),
            Tuple.Create("Clock", (Action)Clock),
            Tuple.Create("NetworkReadWrite", (Action)NetworkReadWrite),
            Tuple.Create("NetworkBytes", (Action)NetworkBytes),
            Tuple.Create("Ethernet", (Action)Ethernet),
            Tuple.Create("NumberAndRenumber", (Action)NumberAndRenumber),
            Tuple.Create("SetNumberLegacy", (Action)SetNumberLegacy),
            Tuple.Create("RecordsAndClear", (Action)RecordsAndClear),
            Tuple.Create("StrictCommandsToAny", (Action)StrictCommandsToAny),
            Tuple.Create("Failures", (Action)Failures),
            Tuple.Create("Des", (Action)Des),
            Tuple.Create("DesKeySetting", (Action)DesKeySetting),
            Tuple.Create("Tracing", (Action)Tracing),
        };
        int failed = 0;
        foreach (var test in tests)
        {
            try
            {
                test.Item2();
                Console.WriteLine("PASS  " + test.Item1);
            }
            catch (Exception e)
            {
                ++failed;
                Console.WriteLine("FAIL  " + test.Item1 + ": " + e);
            }
        }
        Console.WriteLine((tests.Count - failed) + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }
}
