using System;
using System.Net;
using System.Net.Sockets;

namespace Tq37
{
    /// <summary>
    /// A device's network block: IPv4 address, netmask, gateway and port. On
    /// the line it is 14 bytes, big-endian: 4 address, 4 netmask, 4 gateway,
    /// 2 port.
    /// </summary>
    public sealed class Network : IEquatable<Network>
    {
        /// <summary>The block's size on the line.</summary>
        public const int Size = 14;

        /// <summary>The device's IPv4 address.</summary>
        public IPAddress Ip { get; set; }
        /// <summary>The netmask.</summary>
        public IPAddress Mask { get; set; }
        /// <summary>The gateway.</summary>
        public IPAddress Gateway { get; set; }
        /// <summary>The device's TCP port.</summary>
        public ushort Port { get; set; }

        /// <summary>All zero.</summary>
        public Network() : this(IPAddress.Any, IPAddress.Any, IPAddress.Any, 0) { }

        /// <summary>The four values.</summary>
        public Network(IPAddress ip, IPAddress mask, IPAddress gateway, ushort port)
        {
            Ip = ip;
            Mask = mask;
            Gateway = gateway;
            Port = port;
        }

        /// <summary>From the device's 14 bytes.</summary>
        public static Network FromBytes(byte[] raw)
        {
            if (raw == null)
                throw new ArgumentNullException(nameof(raw));
            if (raw.Length != Size)
                throw new ArgumentException("a network block is 14 bytes, not " + raw.Length, nameof(raw));
            return new Network(Address(raw, 0), Address(raw, 4), Address(raw, 8),
                               (ushort)(raw[12] << 8 | raw[13]));
        }

        /// <summary>The device's 14 bytes.</summary>
        public byte[] ToBytes()
        {
            var raw = new byte[Size];
            Copy(Ip, nameof(Ip), raw, 0);
            Copy(Mask, nameof(Mask), raw, 4);
            Copy(Gateway, nameof(Gateway), raw, 8);
            raw[12] = (byte)(Port >> 8);
            raw[13] = (byte)Port;
            return raw;
        }

        static IPAddress Address(byte[] raw, int start)
        {
            var four = new byte[4];
            Array.Copy(raw, start, four, 0, 4);
            return new IPAddress(four);
        }

        static void Copy(IPAddress address, string name, byte[] raw, int start)
        {
            if (address == null || address.AddressFamily != AddressFamily.InterNetwork)
                throw new InvalidOperationException(name + " is not an IPv4 address");
            Array.Copy(address.GetAddressBytes(), 0, raw, start, 4);
        }

        /// <summary>The same four values.</summary>
        public bool Equals(Network other)
        {
            return other != null && Equals(Ip, other.Ip) && Equals(Mask, other.Mask)
                && Equals(Gateway, other.Gateway) && Port == other.Port;
        }

        /// <summary>The same four values.</summary>
        public override bool Equals(object other) { return Equals(other as Network); }

        /// <summary>From the values.</summary>
        public override int GetHashCode()
        {
            return ((Ip?.GetHashCode() ?? 0) * 31 + (Gateway?.GetHashCode() ?? 0)) * 31 + Port;
        }

        /// <summary>"ip 192.168.1.10, mask 255.255.255.0, gateway 192.168.1.1, port 5000"</summary>
        public override string ToString()
        {
            return "ip " + Ip + ", mask " + Mask + ", gateway " + Gateway + ", port " + Port;
        }
    }
}
