// The known text that the benchmark's scans show: ordinary prose of the kinds
// that people scan (a notice, a contract, an essay, a memo, a report), each a
// title line followed by its paragraphs, one a line.
#include "scan_pages.h"

// Holds the sample texts in the program itself and hands out the set for one language. Both sets
// are built on the first call and live until the program ends, so the returned reference stays
// valid and later calls copy nothing. PageWriter::write() takes the texts in the order given here,
// splits each at its line feeds, sets the first line as a centred title and the others as
// paragraphs, and begins again with the first text when more pages are wanted. Changing a text or
// the order therefore changes both the pages and the truth returned for them.
const std::vector<std::string> &scanTexts(Language language)
{
    // Line feeds inside the raw strings are part of the text. The title has to follow the opening
    // bracket directly, since a line feed there would make the title empty, and the last paragraph
    // has to end at the closing bracket. An ASCII bracket followed by a straight double quote
    // would end the string early; the brackets within these texts are full-width ones. Digits amid
    // the Chinese also exercise the mixed case of breakUnits(): "2024年" may break before "年" but
    // not within the number.
    static const std::vector<std::string> chinese = {
        R"(关于做好办公楼安全管理工作的通知
各部门、各单位：
为进一步加强办公楼的安全管理，保障全体职工的生命财产安全，维护正常的工作秩序，根据上级有关文件的要求，结合我单位的实际情况，现将有关事项通知如下。
一、提高认识，落实责任。各部门要充分认识安全工作的重要性，把安全管理摆在突出位置，坚持预防为主、综合治理的方针。部门负责人是本部门安全工作的第一责任人，要亲自部署，定期检查，发现问题及时整改，确保各项措施落到实处。
二、加强消防设施的检查和维护。行政办公室每月对灭火器、消防栓、应急照明灯和疏散指示标志进行一次全面检查，并做好记录。任何人不得擅自挪用消防器材，不得在楼道和安全出口堆放杂物，保持疏散通道畅通。
三、规范用电管理。下班前要关闭电脑、打印机、空调等用电设备的电源，严禁在办公室使用电炉、电热水壶等大功率电器。发现电线老化、插座松动等隐患，应及时报告后勤部门维修，不得私拉乱接电线。
四、做好门禁和来访登记。外来人员进入办公楼须在一楼服务台登记，出示有效证件，由接待人员陪同前往。节假日期间实行值班制度，值班人员要坚守岗位，认真填写值班日志，遇到紧急情况立即按照应急预案处置并向领导报告。
五、加强宣传教育。各部门每季度至少组织一次安全知识学习，每年开展一次消防疏散演练，使每位职工都能熟练使用灭火器材，掌握基本的自救互救方法。新入职的员工必须参加安全培训，考核合格后方可上岗。
六、严格检查考核。安全管理工作纳入年度考核内容，对成绩突出的部门和个人给予表彰，对因工作不力造成事故的，将依照有关规定追究责任。
请各部门接到通知后认真贯彻执行，并于3月15日前将本部门安全责任人名单报送行政办公室。联系人：王晓明，电话：010-68523174。
特此通知。)",
        R"(城市书房走进社区
近年来，越来越多的城市在街道和社区建起了小型公共阅读空间，人们亲切地称之为“城市书房”。这些书房面积不大，少则几十平方米，多则两三百平方米，却配备了舒适的座椅、明亮的灯光和数千册精心挑选的图书。居民只要刷一下借书证或者身份证，就可以自助进入，借阅和归还都十分方便。
与传统的图书馆相比，城市书房最大的特点是离居民近、开放时间长。不少书房每天早上八点开门，晚上十点才关门，有的甚至全天开放。下班以后的年轻人可以在这里安静地读上一个小时的书，退休的老人可以带着孙子孙女来看绘本，放学的中学生也能找到一张写作业的桌子。
书房的管理同样值得一提。许多城市采用“政府建设、社会运营”的模式，由文化部门负责选址和装修，再委托专业机构负责日常服务。图书的采购不再只由工作人员决定，读者可以通过手机提交想读的书目，每个月由书房统一购买。这样一来，书架上的新书越来越多，借阅量也随之上升。
当然，城市书房的发展也面临一些困难。一是部分书房位置偏僻，知道的人不多；二是个别书房只重建设、不重管理，图书长期不更新；三是运营经费主要依靠财政拨款，来源比较单一。对此，有关专家建议，应当把书房建在人流集中的地方，定期举办读书会、讲座和展览等活动，同时积极引入企业和志愿者的力量，让书房真正成为居民身边的精神家园。)",
        R"(房屋租赁合同（节选）
第一条 甲方将位于本市东城区和平路18号院3号楼2单元502室的房屋出租给乙方居住使用，建筑面积86平方米。
第二条 租赁期限自2024年5月1日起至2025年4月30日止，共计十二个月。租赁期满后，乙方如需继续承租，应当提前一个月书面通知甲方，经双方协商一致后重新签订合同。
第三条 每月租金为人民币4500元整，按季度支付，乙方应于每季度第一个月的5日前将租金转入甲方指定的银行账户。签订本合同时，乙方向甲方交纳押金9000元，合同期满且乙方无违约行为的，甲方应当全额退还押金。
第四条 租赁期间发生的水费、电费、燃气费、网络费和物业管理费由乙方承担，供暖费由甲方承担。
第五条 乙方应当爱护并合理使用房屋及其附属设施，不得擅自改变房屋结构和用途。因乙方使用不当造成损坏的，由乙方负责修复或者赔偿。房屋及设施出现自然损坏的，甲方应当在接到乙方通知后七日内进行维修。
第六条 未经甲方书面同意，乙方不得将房屋转租或者转借给他人。
第七条 任何一方违反本合同约定的，应当向对方支付相当于一个月租金的违约金；给对方造成损失的，还应当赔偿相应的损失。
第八条 本合同一式两份，甲乙双方各执一份，自双方签字之日起生效。)",
    };
    // A paragraph stays on one source line however long it is, because paragraph() breaks it by
    // measured width and a line feed here would start a new paragraph. An empty line would draw
    // nothing yet still add the gap between paragraphs. No character here counts as Chinese in
    // isCjk(), so no paragraph is indented; a curly double quote would change that for its
    // paragraph. An amount such as "2,500" is never split, as English breaks only after blanks.
    static const std::vector<std::string> english = {
        R"(Memorandum: Changes to the Travel Expense Policy
To all staff of the regional offices, from the Finance Department.
From the first of April, every business trip must be approved in advance by the head of the department before any ticket or hotel room is booked. Requests are made through the online form, which asks for the purpose of the trip, the dates of travel and an estimate of the costs. Trips that cost more than 2,500 dollars in total also need the approval of the regional director.
Economy class remains the rule for all flights shorter than six hours. For longer flights, premium economy may be booked when the traveller has to work on the day of arrival. Train travel is preferred for journeys of up to four hours, since it is usually cheaper and allows staff to work on the way.
Hotels should be chosen from the list of partner hotels wherever possible. The nightly limit is 180 dollars in most cities and 260 dollars in the most expensive ones, which are named in the appendix. Meals are paid through a daily allowance of 65 dollars; receipts for meals are no longer required, but the allowance is reduced when a meal is provided by the conference or the client.
Expense reports must be submitted within thirty days of the end of the trip, with scanned receipts for every item except meals. Reports submitted later than sixty days will not be reimbursed. Questions about the new policy may be sent to the finance helpdesk, which answers on working days between nine and five.)",
        R"(The Quiet Return of the Neighbourhood Library
For a while it seemed that small public libraries had no future. Budgets were cut, opening hours were shortened, and many branches in smaller towns were closed or merged. People, it was said, would read on their phones and look up whatever they needed online.
Yet in the last few years something unexpected has happened. In many cities, small reading rooms have opened in community centres, railway stations and even shopping streets. They are modest spaces with a few thousand books, comfortable chairs and good light, and they stay open late into the evening. Readers let themselves in with a library card, borrow and return books at a machine, and are left in peace.
The reasons for their success are simple. They are close to where people live, they are open when people are free, and they offer something that is increasingly rare: a quiet, warm place where nobody expects you to buy anything. Parents bring their children after school, students come to revise for examinations, and older residents drop in to read the newspapers and talk to their neighbours.
Not every project has worked. Some rooms were built in places that few people pass, and others were opened with great ceremony and then left without new books for years. The lesson seems to be that the building is the easy part. What keeps a library alive is a steady supply of new books, staff or volunteers who care, and a programme of readings, talks and clubs that gives people a reason to come back.)",
        R"(Annual Maintenance Report for the North Building
The north building was inspected in January by the facilities team together with two external engineers. This report summarises the results and lists the work planned for the coming year.
The roof is in good condition overall. Three areas near the ventilation shafts showed small cracks in the waterproof membrane, which were repaired in February at a cost of 4,200 dollars. The gutters were cleaned twice during the year and should be checked again after the autumn storms.
The heating system worked without interruption throughout the winter. However, the boiler is now nineteen years old and its efficiency has fallen to about 78 percent. The engineers recommend replacing it within the next two years. A new condensing boiler would cost around 38,000 dollars and is expected to reduce gas consumption by roughly one fifth.
Two of the four lifts were out of service for a total of eleven days, mostly because of worn door sensors. The sensors on all four lifts will be replaced in May. The fire alarm system passed its annual test, although six smoke detectors on the third floor had to be replaced because they no longer responded to the test spray.
The budget requested for maintenance next year is 96,500 dollars, an increase of twelve percent over this year, mainly because of the planned work on the lifts and the first payment for the new boiler.)",
    };
    // Any value other than Chinese gets the English set, the same test by which
    // writeScanDocument() picks its fonts, so a further language needs a branch in both places.
    // Both operands are static vectors of the same type, so the expression names one of them and
    // makes no temporary; returning a vector built here instead would leave the caller with a
    // dangling reference.
    return language == Language::Chinese ? chinese : english;
}
